"""The module boundary: import, the function table, argument matching and
conversion, array views, result arrays and the mapping of failures."""

import gc
import inspect
import sys

import numpy as np
import pytest

import _korval_native as kn
from bits import assert_same_array, raises_exactly
from boundary import NOT_CONTIGUOUS, is_internal_fault, run_python, unaligned
from call_cases import numpy_bool_lookalike

ALL_NAMES = [
    "lower_scaffold",
    "robust_stats_mask",
    "surface_robust_plane_experimental",
    "surface_plane_iteration",
    "uls_terrain_plane_iteration",
    "tls_final_plane_iteration",
    "airborne_prepare_support",
    "airborne_prepare_support_multi",
    "airborne_prepare_support_multi_cached",
    "airborne_prepare_support_multi_batch",
    "airborne_prepare_support_multi_batch_parallel",
]

PARAMETERS = {
    "lower_scaffold": "ids, x, y, z, cell_m",
    "robust_stats_mask": "residuals, mad_floor, lower_mult, upper_mult",
    "surface_robust_plane_experimental": "x, y, z, asymmetric_high",
    "surface_plane_iteration": "xx, yy, z, keep, coef, asymmetric_high",
    "uls_terrain_plane_iteration": "xx, yy, z, finite, keep, coef",
    "tls_final_plane_iteration": "px, py_coord, pz, keep, beta, cx, cy, robust_z, mad_floor",
    "airborne_prepare_support": "x, y, z, ground, nbr, point_id, exclusion_radius_m, scaffold_cell_m, "
    "min_support_points, min_support_sectors",
    "airborne_prepare_support_multi": "x, y, z, ground, nbr_max, point_id, radii, exclusion_radius_m, "
    "scaffold_cell_m, min_support_points, min_support_sectors",
    "airborne_prepare_support_multi_cached": "x, y, z, ground, nbr_max, point_id, radii, exclusion_radius_m, "
    "scaffold_cell_m, min_support_points, min_support_sectors",
    "airborne_prepare_support_multi_batch": "x, y, z, ground, candidate_ids, neighbor_ids, offsets, radii, "
    "exclusion_radius_m, scaffold_cell_m, min_support_points, min_support_sectors",
    "airborne_prepare_support_multi_batch_parallel": "x, y, z, ground, candidate_ids, neighbor_ids, offsets, "
    "radii, exclusion_radius_m, scaffold_cell_m, min_support_points, min_support_sectors",
}

ARRAY_LABEL = "one-dimensional numpy.ndarray of the required dtype"


def scaffold_args(n=3):
    return [np.arange(n, dtype=np.int64), np.linspace(0.0, 2.0, n), np.zeros(n), np.arange(n, 0, -1.0), 1.0]


# --- the module and its function table -------------------------------------------------------------


def test_all_lists_every_function_in_registration_order():
    assert kn.__all__ == ALL_NAMES
    assert type(kn.__all__) is list
    assert kn.__doc__ == ""


@pytest.mark.parametrize("name", ALL_NAMES)
def test_function_objects(name):
    function = getattr(kn, name)
    assert function.__name__ == name
    assert function.__module__ == "_korval_native"
    assert function.__self__ is kn
    assert function.__doc__ is None
    assert function.__text_signature__ == f"({PARAMETERS[name]})"
    parameters = inspect.signature(function).parameters
    assert ", ".join(parameters) == PARAMETERS[name]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in parameters.values())


def test_reimport_gives_the_same_module_object():
    first = sys.modules.pop("_korval_native")
    try:
        import _korval_native as again

        assert again is first
        assert again.lower_scaffold is first.lower_scaffold
    finally:
        sys.modules["_korval_native"] = first


def test_import_does_not_import_numpy():
    done = run_python(
        """
        import sys
        import _korval_native
        assert "numpy" not in sys.modules, sorted(m for m in sys.modules if "numpy" in m)
        import numpy as np
        print(_korval_native.lower_scaffold(np.array([7]), np.zeros(1), np.zeros(1), np.zeros(1), 1.0))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[7]"


def test_sub_interpreter_import_is_refused():
    inner = "try:\n    import _korval_native\nexcept ImportError as e:\n    print('ImportError:', e)\n"
    done = run_python(
        f"""
        import _testcapi
        import _korval_native
        _testcapi.run_in_subinterp({inner!r})
        """
    )
    assert done.returncode == 0, done.stderr
    assert "ImportError:" in done.stdout and "sub-interpreters" in done.stdout


def test_unimportable_numpy_is_an_internal_fault():
    done = run_python(
        """
        import sys
        import _korval_native
        sys.modules["numpy"] = None
        try:
            _korval_native.lower_scaffold([], [], [], [], 1.0)
        except BaseException as e:
            print(type(e).__name__, type(e).__bases__ == (BaseException,), str(e))
        """
    )
    assert done.returncode == 0, done.stderr
    name, derived_from_base, text = done.stdout.strip().split(" ", 2)
    assert (name, derived_from_base) == ("InternalFault", "True")
    assert text.startswith("Failed to access NumPy array API capsule")


# --- argument matching -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: kn.lower_scaffold(*a, 1), "lower_scaffold() takes 5 positional arguments but 6 were given"),
        (
            lambda a: kn.lower_scaffold(*a[:2]),
            "lower_scaffold() missing 3 required positional arguments: 'y', 'z', and 'cell_m'",
        ),
        (
            lambda a: kn.lower_scaffold(*a[:3]),
            "lower_scaffold() missing 2 required positional arguments: 'z' and 'cell_m'",
        ),
        (lambda a: kn.lower_scaffold(*a[:4]), "lower_scaffold() missing 1 required positional argument: 'cell_m'"),
        (
            lambda a: kn.lower_scaffold(),
            "lower_scaffold() missing 5 required positional arguments: 'ids', 'x', 'y', 'z', and 'cell_m'",
        ),
        (
            lambda a: kn.lower_scaffold(*a[:2], x=a[1], y=a[2], z=a[3], cell_m=1.0),
            "lower_scaffold() got multiple values for argument 'x'",
        ),
        (lambda a: kn.lower_scaffold(*a, cel=1.0), "lower_scaffold() got an unexpected keyword argument 'cel'"),
        (
            lambda a: kn.lower_scaffold(*a[:4], cell_M=1.0),
            "lower_scaffold() got an unexpected keyword argument 'cell_M'",
        ),
        # The unexpected keyword is reported before a missing argument.
        (lambda a: kn.lower_scaffold(a[0], zz=1), "lower_scaffold() got an unexpected keyword argument 'zz'"),
    ],
)
def test_matching_errors(call, message):
    with pytest.raises(TypeError) as excinfo:
        call(scaffold_args())
    raises_exactly(excinfo, TypeError, message)


def test_keywords_in_any_order_match_positional_call():
    ids, x, y, z, cell_m = scaffold_args(5)
    expected = kn.lower_scaffold(ids, x, y, z, cell_m)
    assert_same_array(kn.lower_scaffold(cell_m=cell_m, z=z, y=y, x=x, ids=ids), expected, np.int64)
    assert_same_array(kn.lower_scaffold(ids, x, cell_m=cell_m, z=z, y=y), expected, np.int64)
    # A keyword name built at run time (not the interned one) matches too.
    name = "".join(["ce", "ll_m"])
    assert_same_array(kn.lower_scaffold(ids, x, y, z, **{name: cell_m}), expected, np.int64)


# --- argument conversion --------------------------------------------------------------------------------


def refused(type_name, parameter):
    return f"argument '{parameter}': '{type_name}' object cannot be converted to '{ARRAY_LABEL}'"


@pytest.mark.parametrize(
    "position, value, type_name",
    [
        (0, [0, 1, 2], "list"),
        (0, np.arange(3, dtype=np.int32), "ndarray"),
        (0, np.arange(3, dtype=np.float64), "ndarray"),
        (0, np.arange(3, dtype=np.uint64), "ndarray"),
        (1, np.zeros(3, dtype=np.float32), "ndarray"),
        (1, np.zeros(3, dtype=">f8"), "ndarray"),
        (1, np.zeros((3, 1)), "ndarray"),
        (1, np.float64(1.0), "float64"),
        (2, np.zeros(3, dtype=object), "ndarray"),
        (3, None, "NoneType"),
    ],
)
def test_array_kinds_refused_with_prefixed_type_error(position, value, type_name):
    args = scaffold_args()
    args[position] = value
    with pytest.raises(TypeError) as excinfo:
        kn.lower_scaffold(*args)
    parameter = ["ids", "x", "y", "z"][position]
    raises_exactly(excinfo, TypeError, refused(type_name, parameter))


def test_the_first_bad_argument_in_parameter_order_wins():
    with pytest.raises(TypeError) as excinfo:
        kn.lower_scaffold(np.arange(3), [1.0], np.zeros(3, np.float32), np.zeros(3), "no")
    assert str(excinfo.value) == refused("list", "x")
    # Matching errors come before any conversion.
    with pytest.raises(TypeError, match="missing 1 required"):
        kn.lower_scaffold([1], [2], [3], [4])


def test_float_conversion():
    args = scaffold_args()
    expected = kn.lower_scaffold(*args)
    args[4] = 1
    assert_same_array(kn.lower_scaffold(*args), expected, np.int64)

    class Floaty:
        def __float__(self):
            return 1.0

    args[4] = Floaty()
    assert_same_array(kn.lower_scaffold(*args), expected, np.int64)
    args[4] = -1.0  # a genuine -1.0 converts; the kernel then refuses it
    with pytest.raises(ValueError) as excinfo:
        kn.lower_scaffold(*args)
    raises_exactly(excinfo, ValueError, "cell_m must be finite and > 0")
    args[4] = "1.0"
    with pytest.raises(TypeError) as excinfo:
        kn.lower_scaffold(*args)
    raises_exactly(excinfo, TypeError, "argument 'cell_m': must be real number, not str")
    args[4] = 10**400
    with pytest.raises(OverflowError):
        kn.lower_scaffold(*args)


def test_prefixed_error_keeps_the_cause_and_other_errors_pass_unchanged():
    cause = KeyError("inner")

    class Failing:
        def __float__(self):
            error = TypeError("no float here")
            error.__cause__ = cause
            raise error

    class FailingOther:
        def __float__(self):
            raise ZeroDivisionError("custom")

    class FailingSubclass:
        def __float__(self):
            raise UnicodeError("a TypeError? no, but a subclass of ValueError")

    args = scaffold_args()
    args[4] = Failing()
    with pytest.raises(TypeError) as excinfo:
        kn.lower_scaffold(*args)
    assert excinfo.value.args == ("argument 'cell_m': no float here",)
    assert excinfo.value.__cause__ is cause
    args[4] = FailingOther()
    with pytest.raises(ZeroDivisionError, match="^custom$"):
        kn.lower_scaffold(*args)
    args[4] = FailingSubclass()
    with pytest.raises(UnicodeError, match="^a TypeError"):
        kn.lower_scaffold(*args)


# --- array views ---------------------------------------------------------------------------------------


def test_ndarray_subclasses_are_read_through_their_data():
    ids, x, y, z, cell_m = scaffold_args(4)
    expected = kn.lower_scaffold(ids, x, y, z, cell_m)
    masked = np.ma.masked_array(z, mask=[True, False, True, False])
    assert_same_array(kn.lower_scaffold(ids, x, y, masked, cell_m), expected, np.int64)


@pytest.mark.parametrize("position", [0, 1, 2, 3])
@pytest.mark.parametrize("make_view", [lambda a: a[::2], lambda a: a[::-1]], ids=["strided", "reversed"])
def test_non_contiguous_views_fail_in_the_kernel_unprefixed(position, make_view):
    args = scaffold_args(4)
    args[position] = make_view(np.repeat(args[position], 2) if position != 0 else np.arange(8))[:4]
    assert not args[position].flags.c_contiguous
    with pytest.raises(TypeError) as excinfo:
        kn.lower_scaffold(*args)
    raises_exactly(excinfo, TypeError, NOT_CONTIGUOUS)


def test_contiguity_is_checked_after_every_conversion():
    args = scaffold_args(4)
    args[1] = np.zeros(8)[::2]
    args[4] = "bad"  # a conversion error further right still wins
    with pytest.raises(TypeError, match="^argument 'cell_m'"):
        kn.lower_scaffold(*args)


def test_one_element_strided_and_empty_views_are_contiguous():
    one = np.arange(10, dtype=np.float64)[3:4:5]
    assert_same_array(kn.lower_scaffold(np.array([9])[::7], one, one, one, 1.0), [9], np.int64)
    empty = np.zeros(0)
    assert_same_array(kn.lower_scaffold(np.zeros(0, np.int64), empty, empty[::-1], empty, float("nan")), [], np.int64)


def test_unaligned_arrays_are_read_correctly():
    rng = np.random.default_rng(5)
    ids, x, y, z = np.arange(50), rng.uniform(0, 10, 50), rng.uniform(0, 10, 50), rng.normal(size=50)
    moved = [unaligned(a) for a in (ids, x, y, z)]
    assert not any(a.flags.aligned for a in moved)
    expected = kn.lower_scaffold(ids, x, y, z, 2.0)
    actual = kn.lower_scaffold(*moved, 2.0)
    assert_same_array(actual, expected, np.int64)


# --- results and failures --------------------------------------------------------------------------------


# Results are handed over without a copy, from buffers that are not
# zero-filled first: small and large, they must hold exactly what the kernel
# wrote, element by element.
@pytest.mark.parametrize("n", [3, 700_000])
def test_result_array_is_fresh_writable_and_owned(n):
    ids = np.arange(n, dtype=np.int64)[::-1].copy()
    x, y, z = np.arange(n, dtype=np.float64), np.zeros(n), np.ones(n)  # one point a cell
    before = [a.copy() for a in (ids, x, y, z)]
    result = kn.lower_scaffold(ids, x, y, z, 1.0)
    assert result.flags.writeable and result.flags.c_contiguous and result.dtype == np.int64
    assert result.tobytes() == ids.tobytes()
    assert not any(np.shares_memory(result, a) for a in (ids, x, y, z))
    result[:] = -5
    for a, b in zip((ids, x, y, z), before):
        assert a.tobytes() == b.tobytes()
    assert result.base is not None  # an owner object frees the buffer with the array
    del result


@pytest.mark.parametrize("n", [5, 5_000_000])
def test_mask_result_holds_every_flag_written(n):
    residuals = np.zeros(n)
    residuals[::3] = 1e6  # far outside the band
    _, _, _, mask = kn.robust_stats_mask(residuals, 0.1, 3.0, 3.0)
    assert mask.dtype == np.bool_ and mask.flags.writeable and mask.flags.c_contiguous
    np.testing.assert_array_equal(mask, residuals == 0.0)


def test_kernel_errors_have_exactly_their_type_and_one_argument():
    with pytest.raises(ValueError) as excinfo:
        kn.lower_scaffold(np.arange(1), np.zeros(1), np.zeros(1), np.zeros(1), 0.0)
    raises_exactly(excinfo, ValueError, "cell_m must be finite and > 0")
    with pytest.raises(OverflowError) as excinfo:
        kn.lower_scaffold(np.arange(2), np.array([0.0, 1e10]), np.array([0.0, 1e10]), np.zeros(2), 1e-5)
    raises_exactly(excinfo, OverflowError, "KORVAL scaffold key overflow")


def test_internal_fault_escapes_except_exception():
    # A NaN among the residuals of the kept points reaches the median.
    xx = np.zeros(3)
    z = np.array([0.0, np.nan, 1.0])
    keep = np.ones(3, dtype=bool)
    coef = np.zeros(3)
    caught_by_exception = False
    try:
        try:
            kn.surface_plane_iteration(xx, xx, z, keep, coef, False)
        except Exception:
            caught_by_exception = True
    except BaseException as fault:
        assert is_internal_fault(fault)
        assert type(fault).__doc__ and "BaseException" in type(fault).__doc__
        assert len(fault.args) == 1 and fault.args[0]
    else:
        pytest.fail("no InternalFault")
    assert not caught_by_exception


def test_reference_counts_are_unchanged_on_success_and_error():
    args = scaffold_args(6)
    # cell_m is the module's shared 1.0 constant: garbage left by earlier
    # tests may hold it, and a collection inside the loop would drop it.
    gc.collect()
    before = [sys.getrefcount(a) for a in args]
    for _ in range(100):
        kn.lower_scaffold(*args)
        with pytest.raises(TypeError):
            kn.lower_scaffold(*args[:4], cell_m="x")
        with pytest.raises(TypeError):
            kn.lower_scaffold(args[0], args[1][::-1], *args[2:])
        with pytest.raises(ValueError):
            kn.lower_scaffold(*args[:4], 0.0)
    assert [sys.getrefcount(a) for a in args] == before


# --- integer and bool parameters ---------------------------------------------------------------------


def support_args():
    x = np.array([0.0, 1.0, 0.0])
    return dict(
        x=x,
        y=x[::-1].copy(),
        z=np.zeros(3),
        ground=np.ones(3, dtype=bool),
        nbr=np.array([1, 2]),
        point_id=0,
        exclusion_radius_m=0.0,
        scaffold_cell_m=1.0,
        min_support_points=0,
        min_support_sectors=0,
    )


@pytest.mark.parametrize(
    "parameter, value, kind, message",
    [
        ("point_id", 2**63, OverflowError, None),
        ("point_id", -(2**63) - 1, OverflowError, None),
        ("point_id", "0", TypeError, "argument 'point_id': 'str' object cannot be interpreted as an integer"),
        ("point_id", 0.0, TypeError, "argument 'point_id': 'float' object cannot be interpreted as an integer"),
        ("min_support_points", -1, OverflowError, None),
        ("min_support_points", 2**64, OverflowError, None),
        ("min_support_points", np.int64(-1), OverflowError, None),
        (
            "min_support_points",
            2.0,
            TypeError,
            "argument 'min_support_points': 'float' object cannot be interpreted as an integer",
        ),
        (
            "min_support_sectors",
            None,
            TypeError,
            "argument 'min_support_sectors': 'NoneType' object cannot be interpreted as an integer",
        ),
    ],
)
def test_integer_conversion_errors(parameter, value, kind, message):
    args = support_args()
    args[parameter] = value
    with pytest.raises(kind) as excinfo:
        kn.airborne_prepare_support(**args)
    assert type(excinfo.value) is kind
    if message is not None:
        assert excinfo.value.args == (message,)
    else:
        assert not str(excinfo.value).startswith("argument ")


@pytest.mark.parametrize(
    "parameter, value",
    [
        ("point_id", np.int32(0)),
        ("point_id", True),
        ("min_support_points", 2**64 - 1),
        ("min_support_points", np.uint64(2**63)),
        ("min_support_sectors", np.int8(3)),
    ],
)
def test_integer_conversion_accepts_index_types(parameter, value):
    args = support_args()
    args[parameter] = value
    ids, sectors = kn.airborne_prepare_support(**args)
    assert ids.dtype == np.int64 and type(sectors) is int


def flag_call(value):
    """The robust plane fit over points whose fit differs between the two
    bands, with `value` as asymmetric_high."""
    rng = np.random.default_rng(1)
    x, y = rng.uniform(size=40), rng.uniform(size=40)
    z = 0.5 * x - y + rng.normal(0.0, 0.1, 40) + np.where(rng.random(40) < 0.3, 1.0, 0.0)
    return kn.surface_robust_plane_experimental(x, y, z, asymmetric_high=value)


def test_bool_parameter_accepts_bools_and_numpy_bools():
    assert repr(flag_call(True)) != repr(flag_call(False))
    for value in (True, False):
        assert repr(flag_call(np.bool_(value))) == repr(flag_call(value))


def returns(value):
    return lambda self: value


def raises(error):
    def truth(self):
        raise error

    return truth


CAUSE = KeyError("inner")
NOT_A_FLAG = ValueError("not a flag")


def type_error_with_cause():
    error = TypeError("no truth here")
    error.__cause__ = CAUSE
    return error


# Any type of module "numpy" named bool_ or bool is taken for NumPy's boolean
# scalar, and its truth slot decides: its value, or its own error (a
# TypeError prefixed with the parameter, its cause kept).
@pytest.mark.parametrize("type_name", ["bool_", "bool"])
@pytest.mark.parametrize(
    "truth, expected",
    [
        (returns(False), False),
        (returns(True), True),
        (raises(NOT_A_FLAG), NOT_A_FLAG),
        (raises(type_error_with_cause()), TypeError("argument 'asymmetric_high': no truth here")),
        (returns(1), TypeError("argument 'asymmetric_high': __bool__ should return bool, returned int")),
        (None, TypeError("argument 'asymmetric_high': object of type '{}' does not define a '__bool__' conversion")),
    ],
    ids=["false", "true", "ValueError", "TypeError", "non-bool", "missing"],
)
def test_bool_parameter_takes_numpy_bool_lookalikes_by_their_truth_slot(type_name, truth, expected):
    flag = numpy_bool_lookalike(type_name, truth)
    if type(expected) is bool:
        assert repr(flag_call(flag)) == repr(flag_call(expected))
        return
    with pytest.raises(Exception) as excinfo:
        flag_call(flag)
    if expected is NOT_A_FLAG:
        assert excinfo.value is NOT_A_FLAG
    else:
        raises_exactly(excinfo, TypeError, expected.args[0].format(type_name))
        assert excinfo.value.__cause__ is (CAUSE if "no truth" in expected.args[0] else None)


def renamed_into_numpy():
    """A class named and placed after it was made: its name and module as they are at the call."""
    cls = type("Flag", (), {"__bool__": returns(True)})
    cls.__name__ = "bool_"
    cls.__module__ = "numpy"
    return cls()


class ModuleLie(type):
    """A metaclass whose `__module__` attribute says numpy, while its classes' own module does not."""

    looked_up = []

    @property
    def __module__(cls):
        ModuleLie.looked_up.append(cls)
        return "numpy"


@pytest.mark.parametrize(
    "make, accepted",
    [
        (renamed_into_numpy, True),
        (lambda: numpy_bool_lookalike("bool_", None, bases=(int,)), False),  # int's own truth slot
        (lambda: numpy_bool_lookalike("bool", returns(True), module="numpy.core"), None),
        (lambda: numpy_bool_lookalike("bool_", returns(True), module="Numpy"), None),
        (lambda: numpy_bool_lookalike("bool_", returns(True), module=None), None),
        (lambda: numpy_bool_lookalike("bool8", returns(True)), None),
        (lambda: numpy_bool_lookalike("Bool", returns(True)), None),
        (lambda: ModuleLie("bool_", (), {"__bool__": returns(True)})(), None),
    ],
    ids=["renamed", "int-subclass", "submodule", "case", "module-None", "bool8", "Bool", "metaclass-module"],
)
def test_numpy_bool_is_recognised_by_the_type_own_module_and_name(make, accepted):
    flag = make()
    ModuleLie.looked_up.clear()
    if accepted is None:
        with pytest.raises(TypeError) as excinfo:
            flag_call(flag)
        raises_exactly(
            excinfo,
            TypeError,
            f"argument 'asymmetric_high': '{type(flag).__qualname__}' object cannot be converted to 'bool'",
        )
    else:
        assert repr(flag_call(flag)) == repr(flag_call(accepted))
    assert ModuleLie.looked_up == []


@pytest.mark.parametrize(
    "value, type_name",
    [(1, "int"), (0, "int"), (None, "NoneType"), ("True", "str"), (np.int8(1), "int8"), (np.array(True), "ndarray")],
)
def test_bool_parameter_refuses_everything_else(value, type_name):
    x = np.zeros(3)
    with pytest.raises(TypeError) as excinfo:
        kn.surface_robust_plane_experimental(x, x, x, value)
    raises_exactly(
        excinfo, TypeError, f"argument 'asymmetric_high': '{type_name}' object cannot be converted to 'bool'"
    )
