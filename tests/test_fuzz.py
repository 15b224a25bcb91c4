"""Property-based fuzzing of the module boundary. Every function is called
with arguments drawn from a wide space: right and wrong kinds, dtypes,
dimensions, strides, alignment, lengths, special floats, out-of-range ids,
malformed CSR offsets, odd flag bytes, and any mix of positional and keyword
arguments in any order, misspelt, missing, doubled or in excess.

A model of the boundary predicts each call's outcome: the matching error,
else the first conversion error in parameter order, else the first
non-contiguous array, else whatever the plain Python twin returns or raises
on the converted values. The call must end exactly so: the same exception
type (and text, where the module fixes it) or a result of the documented
form equal bit for bit to the twin's. A crash, a read outside an array or an
exception left set on success (which CPython reports as SystemError) fails.

The normal run makes FUZZ_EXAMPLES calls per function with a fixed seed; set
KORVAL_FUZZ_EXAMPLES to a larger number for a longer run with a fresh seed.
"""

import math
import operator
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _korval_native as kn
from bits import assert_same_array, same_float
from boundary import NOT_CONTIGUOUS, is_internal_fault, strided, unaligned
from reference import plane as plane_ref
from reference import robust as robust_ref
from reference import scaffold as scaffold_ref
from reference import support as support_ref
from reference.median import MedianFault

FUZZ_EXAMPLES = int(os.environ.get("KORVAL_FUZZ_EXAMPLES", "150"))
LONG_RUN = "KORVAL_FUZZ_EXAMPLES" in os.environ

F64, I64, BOOLS, FLOAT, INT64, UINT64, BOOL = "f64[]", "i64[]", "bool[]", "float", "int64", "uint64", "bool"

SUPPORT = [("x", F64), ("y", F64), ("z", F64), ("ground", BOOLS)]
SUPPORT_TAIL = [
    ("exclusion_radius_m", FLOAT),
    ("scaffold_cell_m", FLOAT),
    ("min_support_points", UINT64),
    ("min_support_sectors", UINT64),
]
BATCH = SUPPORT + [("candidate_ids", I64), ("neighbor_ids", I64), ("offsets", I64), ("radii", F64)] + SUPPORT_TAIL
MULTI = SUPPORT + [("nbr_max", I64), ("point_id", INT64), ("radii", F64)] + SUPPORT_TAIL

PARAMETERS = {
    "lower_scaffold": [("ids", I64), ("x", F64), ("y", F64), ("z", F64), ("cell_m", FLOAT)],
    "robust_stats_mask": [("residuals", F64), ("mad_floor", FLOAT), ("lower_mult", FLOAT), ("upper_mult", FLOAT)],
    "surface_robust_plane_experimental": [("x", F64), ("y", F64), ("z", F64), ("asymmetric_high", BOOL)],
    "surface_plane_iteration": [
        ("xx", F64),
        ("yy", F64),
        ("z", F64),
        ("keep", BOOLS),
        ("coef", F64),
        ("asymmetric_high", BOOL),
    ],
    "uls_terrain_plane_iteration": [
        ("xx", F64),
        ("yy", F64),
        ("z", F64),
        ("finite", BOOLS),
        ("keep", BOOLS),
        ("coef", F64),
    ],
    "tls_final_plane_iteration": [
        ("px", F64),
        ("py_coord", F64),
        ("pz", F64),
        ("keep", BOOLS),
        ("beta", F64),
        ("cx", FLOAT),
        ("cy", FLOAT),
        ("robust_z", FLOAT),
        ("mad_floor", FLOAT),
    ],
    "airborne_prepare_support": SUPPORT + [("nbr", I64), ("point_id", INT64)] + SUPPORT_TAIL,
    "airborne_prepare_support_multi": MULTI,
    "airborne_prepare_support_multi_cached": MULTI,
    "airborne_prepare_support_multi_batch": BATCH,
    "airborne_prepare_support_multi_batch_parallel": BATCH,
}

DTYPES = {F64: np.float64, I64: np.int64, BOOLS: np.bool_}


# --- values ------------------------------------------------------------------------------------------


class Exploding:
    """A number whose conversions raise an error that is not a TypeError."""

    def __float__(self):
        raise ZeroDivisionError("no float here")

    def __index__(self):
        raise ZeroDivisionError("no index here")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class FloatSubclass(float):
    pass


SPECIAL_FLOATS = [
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.5,
    2.0,
    math.nan,
    math.inf,
    -math.inf,
    5e-324,
    -5e-324,
    1e-300,
    1e300,
    -1e300,
    1.7976931348623157e308,
    2.0**63,
    2.0**64,
]
floats = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(-100.0, 100.0), st.floats(width=64))


def right_scalar(kind):
    """A value that converts for a scalar parameter of `kind`."""
    if kind == FLOAT:
        return st.one_of(
            floats,
            floats,
            floats.map(FloatSubclass),
            floats.map(np.float64),
            floats.map(FloatLike),
            st.integers(-(2**70), 2**70),
            st.sampled_from([True, np.int32(7), Index(-3)]),
        )
    if kind == BOOL:
        return st.sampled_from([True, False, np.True_, np.False_])
    low, high = (-(2**63), 2**63 - 1) if kind == INT64 else (0, 2**64 - 1)
    return st.one_of(
        st.integers(0, 12),
        st.integers(low, high),
        st.sampled_from([low, high, True]),
        st.integers(0, 9).map(np.int64),
        st.integers(0, 9).map(Index),
    )


def wrong_scalar(kind):
    """A value that a scalar parameter of `kind` refuses, with a TypeError,
    an OverflowError or an error of its own."""
    common = st.sampled_from(["1.0", b"1", None, [1.0], (1,), object(), Exploding(), np.array([1.0, 2.0]), 1j])
    if kind == FLOAT:
        return st.one_of(common, st.sampled_from([10**400, -(10**400)]))
    if kind == BOOL:
        return st.sampled_from([0, 1, None, "True", np.array(True), np.array([True]), 1.0, np.uint8(1)])
    low, high = (-(2**63), 2**63 - 1) if kind == INT64 else (0, 2**64 - 1)
    return st.one_of(
        common,
        st.sampled_from(
            [
                low - 1,
                high + 1,
                -(2**64),
                2**70,
                Index(high + 1),
                1.0,
                math.nan,
                np.float64(2.0),
                np.uint64(2**64 - 1) if kind == INT64 else -1,
            ]
        ),
    )


def conversion(kind, value):
    """What converting `value` for a parameter of `kind` gives: ('ok',
    converted) or ('error', exception type)."""
    if kind in DTYPES:
        ok = isinstance(value, np.ndarray) and value.ndim == 1 and value.dtype == np.dtype(DTYPES[kind])
        return ("ok", value) if ok else ("error", TypeError)
    try:
        if kind == FLOAT:
            if isinstance(value, (str, bytes, bytearray)):
                raise TypeError("a str is not a number")
            return ("ok", float(value))
        if kind == BOOL:
            if type(value) is bool or type(value) is np.bool_:
                return ("ok", bool(value))
            return ("error", TypeError)
        number = operator.index(value)
        low, high = (-(2**63), 2**63 - 1) if kind == INT64 else (0, 2**64 - 1)
        if not low <= number <= high:
            return ("error", OverflowError)
        return ("ok", number)
    except Exception as error:  # noqa: BLE001 - the conversion's own error is the prediction
        return ("error", type(error))


# --- arrays ------------------------------------------------------------------------------------------

# Array contents come from a seeded generator (drawn by hypothesis, so every
# example replays); hypothesis itself draws the structure of the call.


def float_values(rng, size):
    """Ties, spread values and, in some calls, special values side by side."""
    pick = rng.random(size)
    values = np.where(pick < 0.4, rng.integers(-4, 5, size) * 0.5, rng.normal(0.0, 10.0, size))
    special = rng.random(size) < rng.choice([0.0, 0.0, 0.05, 0.3])
    values[special] = rng.choice(SPECIAL_FLOATS, int(special.sum()))
    return values.astype(np.float64)


def flag_values(rng, size):
    flags = rng.random(size) < 0.7
    if size and rng.random() < 0.1:
        # Bytes other than 0 and 1, as only a reinterpreted buffer holds them.
        return (flags.astype(np.uint8) * np.uint8(rng.choice([2, 255, 128]))).view(np.bool_)
    return flags


def id_values(rng, n, size, bad_share=0.05):
    ids = rng.integers(0, max(n, 1), size)
    bad = rng.random(size) < bad_share * rng.choice([0, 1, 2])
    ids[bad] = rng.choice([-1, n, n + 1, -(2**63), 2**63 - 1], int(bad.sum()))
    return ids.astype(np.int64)


def csr_values(rng, n):
    """candidate_ids, neighbor_ids and offsets: well formed, or broken in one of the ways the checks name."""
    count = int(rng.integers(0, 6))
    rows = [id_values(rng, n, int(rng.integers(0, 7)), 0.03) for _ in range(count)]
    candidates = id_values(rng, n, count, 0.05)
    offsets = np.zeros(count + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(r) for r in rows])
    neighbors = np.concatenate(rows) if rows else np.zeros(0, np.int64)
    fault = int(rng.integers(0, 14))
    if fault == 0:
        offsets = offsets[:-1]
    elif fault == 1:
        offsets = np.append(offsets, offsets[-1])
    elif fault == 2:
        offsets[0] = rng.choice([1, -1])
    elif fault == 3:
        offsets[-1] += rng.choice([1, -1, 2**62])
    elif fault == 4 and count >= 2:
        offsets[rng.integers(1, count)] = rng.choice([-1, len(neighbors) + 3, 2**63 - 1, -(2**63)])
    return candidates, neighbors.astype(np.int64), offsets


def radii_values(rng):
    radii = rng.choice([0.0, -0.0, 0.5, 1.0, 2.5, 10.0, 1e300], int(rng.integers(0, 5)))
    if len(radii) and rng.random() < 0.15:
        radii[rng.integers(len(radii))] = rng.choice([math.nan, math.inf, -math.inf, -1.0, -5e-324])
    return radii.astype(np.float64)


def contents(rng, name):
    """Contiguous, correctly typed arrays for every array parameter of `name`:
    mostly of agreeing lengths, now and then one off by one."""
    parameters = PARAMETERS[name]
    n = int(rng.integers(0, 10))
    point_arrays = [p for p, kind in parameters if kind in (F64, BOOLS) and p not in ("coef", "beta", "radii")]
    sizes = dict.fromkeys(point_arrays, n)
    if rng.random() < 0.1:
        sizes[rng.choice(point_arrays)] = max(n + int(rng.choice([-1, 1])), 0)
    csr = csr_values(rng, n) if "offsets" in dict(parameters) else None
    arrays = {}
    for parameter, kind in parameters:
        if parameter in ("coef", "beta"):
            arrays[parameter] = float_values(rng, int(rng.choice([3, 3, 3, 3, 2, 4, 0])))
        elif parameter == "radii":
            arrays[parameter] = radii_values(rng)
        elif kind == F64:
            arrays[parameter] = float_values(rng, sizes[parameter])
        elif kind == BOOLS:
            arrays[parameter] = flag_values(rng, sizes[parameter])
        elif parameter == "ids":
            size = sizes["x"] if rng.random() > 0.1 else sizes["x"] + 1
            arrays[parameter] = rng.integers(-(2**63), 2**63 - 1, size, dtype=np.int64, endpoint=True)
        elif parameter in ("nbr", "nbr_max"):
            arrays[parameter] = id_values(rng, n, int(rng.integers(0, 13)))
        elif kind == I64:
            arrays[parameter] = csr[("candidate_ids", "neighbor_ids", "offsets").index(parameter)]
    return n, arrays


def layout(array, how):
    """The same elements in another memory layout or array type."""
    if how == "strided":
        return strided(array)
    if how == "reversed":
        return array[::-1].copy()[::-1]
    if how == "unaligned":
        return unaligned(array)
    if how == "read-only":
        array = array.copy()
        array.flags.writeable = False
        return array
    if how == "masked":
        return np.ma.masked_array(array, mask=np.arange(len(array)) % 2 == 0)
    return array


CONTIGUOUS_LAYOUTS = ["plain"] * 5 + ["unaligned", "read-only", "masked"]


def wrong_array(kind):
    """Something that an array parameter of `kind` refuses, made from its right value."""
    others = {
        F64: [np.float32, np.int64, ">f8", np.complex128, object],
        I64: [np.int32, np.uint64, np.float64, ">i8", object],
        BOOLS: [np.uint8, np.int64, np.float64, object],
    }[kind]
    return st.one_of(
        st.sampled_from(others).map(lambda dtype: lambda a: a.astype(dtype)),
        st.sampled_from(
            [
                lambda a: a.tolist(),
                lambda a: a.reshape(1, -1),
                lambda a: np.array(1, dtype=a.dtype),
                lambda a: None,
                lambda a: 1.0,
                lambda a: "x",
            ]
        ),
    )


# --- the arguments of one call --------------------------------------------------------------------------

MODES = ["valid"] * 5 + ["matching", "conversion", "conversion", "layout", "anything"]

# Strategies are built once: building and validating them per draw costs more than the calls.
RIGHT = {kind: right_scalar(kind) for kind in (FLOAT, INT64, UINT64, BOOL)}
WRONG = {kind: wrong_scalar(kind) for kind in (FLOAT, INT64, UINT64, BOOL)}
WRONG_ARRAY = {kind: wrong_array(kind) for kind in DTYPES}
SEEDS = st.integers(0, 2**32 - 1)
CONTIGUOUS = st.sampled_from(CONTIGUOUS_LAYOUTS)
NOT_CONTIGUOUS_LAYOUTS = st.sampled_from(["strided", "reversed"])
MIN_SUPPORT = st.sampled_from([0, 1, 2, 3, 8, 9, 2**64 - 1])
UNKNOWN_KEYWORDS = st.sampled_from(["X", "nbr_maximum", "cellm", "x ", "keep_", "\u00e4", "x\x00", "\ud800"])
EXTRA_POSITIONAL = st.lists(st.sampled_from([1.0, None]), min_size=1, max_size=2)


@st.composite
def values_for(draw, name, mode):
    """Argument values in parameter order. 'valid' values all convert and
    all arrays are contiguous (their contents may still fail the kernel's
    checks); the other modes break one stage of the call, or any."""
    parameters = PARAMETERS[name]
    n, arrays = contents(np.random.default_rng(draw(SEEDS)), name)
    values = {}
    for parameter, kind in parameters:
        if kind in DTYPES:
            values[parameter] = layout(arrays[parameter], draw(CONTIGUOUS))
        elif parameter == "point_id" and draw(st.booleans()):
            values[parameter] = draw(st.integers(-1, n))
        elif parameter.startswith("min_support") and draw(st.booleans()):
            values[parameter] = draw(MIN_SUPPORT)
        else:
            values[parameter] = draw(RIGHT[kind])
    names = [p for p, _ in parameters]
    if mode in ("conversion", "anything"):
        for parameter in draw(st.lists(st.sampled_from(names), min_size=1, max_size=1 if mode == "conversion" else 4)):
            kind = dict(parameters)[parameter]
            if kind in DTYPES:
                values[parameter] = draw(WRONG_ARRAY[kind])(arrays[parameter])
            else:
                values[parameter] = draw(WRONG[kind])
    if mode in ("layout", "anything"):
        array_names = [p for p in names if dict(parameters)[p] in DTYPES]
        for parameter in draw(st.lists(st.sampled_from(array_names), min_size=1, max_size=3)):
            if isinstance(values[parameter], np.ndarray) and len(arrays[parameter]) >= 2:
                values[parameter] = layout(arrays[parameter], draw(NOT_CONTIGUOUS_LAYOUTS))
    return values


@st.composite
def call_shape(draw, name, values, mode):
    """Positional arguments and keyword arguments (a list of pairs, in call
    order) for the values; in 'matching' and 'anything' modes with a fault."""
    names = [p for p, _ in PARAMETERS[name]]
    positional = draw(st.integers(0, len(names)))
    args = [values[p] for p in names[:positional]]
    keywords = draw(st.permutations([(p, values[p]) for p in names[positional:]]))
    if mode not in ("matching", "anything"):
        return args, keywords
    fault = draw(st.integers(0, 4 if mode == "matching" else 12))
    if fault == 0 and keywords:
        del keywords[draw(st.integers(0, len(keywords) - 1))]
    elif fault == 1:
        unknown = draw(UNKNOWN_KEYWORDS)
        keywords.insert(draw(st.integers(0, len(keywords))), (unknown, 1.0))
    elif fault == 2 and positional:
        keywords.insert(draw(st.integers(0, len(keywords))), (names[draw(st.integers(0, positional - 1))], 0))
    elif fault == 3:
        args.extend(draw(EXTRA_POSITIONAL))
    elif fault == 4 and positional:
        del args[draw(st.integers(0, positional - 1)) :]
    return args, keywords


# --- the model ---------------------------------------------------------------------------------------


def matching(name, nargs, keywords):
    """The matching error's text, or None when every parameter gets one argument."""
    names = [p for p, _ in PARAMETERS[name]]
    count = len(names)
    if nargs > count:
        return f"{name}() takes {count} positional arguments but {nargs} {'was' if nargs == 1 else 'were'} given"
    filled = set(names[:nargs])
    for keyword, _ in keywords:
        if keyword not in names:
            return f"{name}() got an unexpected keyword argument '{keyword}'"
        if keyword in filled:
            return f"{name}() got multiple values for argument '{keyword}'"
        filled.add(keyword)
    missing = [f"'{p}'" for p in names if p not in filled]
    if missing:
        listed = (
            missing[0]
            if len(missing) == 1
            else (" and ".join(missing) if len(missing) == 2 else ", ".join(missing[:-1]) + ", and " + missing[-1])
        )
        word = "argument" if len(missing) == 1 else "arguments"
        return f"{name}() missing {len(missing)} required positional {word}: {listed}"
    return None


def flag_bytes(array):
    return np.ascontiguousarray(array).view(np.uint8).tolist()


def contiguous(array):
    return np.ascontiguousarray(np.asarray(array))


def twin(name, c):
    """The plain Python twin on converted values `c` (contiguous arrays)."""
    a = {k: contiguous(v) if isinstance(v, np.ndarray) else v for k, v in c.items()}
    if name == "lower_scaffold":
        return scaffold_ref.lower_scaffold(a["ids"], a["x"], a["y"], a["z"], a["cell_m"])
    if name == "robust_stats_mask":
        return robust_ref.robust_stats_mask(a["residuals"].tolist(), a["mad_floor"], a["lower_mult"], a["upper_mult"])
    if name == "surface_robust_plane_experimental":
        return plane_ref.surface_robust_plane_experimental(
            a["x"].tolist(), a["y"].tolist(), a["z"].tolist(), a["asymmetric_high"]
        )
    if name == "surface_plane_iteration":
        return plane_ref.surface_plane_iteration(
            a["xx"].tolist(),
            a["yy"].tolist(),
            a["z"].tolist(),
            flag_bytes(a["keep"]),
            a["coef"].tolist(),
            a["asymmetric_high"],
        )
    if name == "uls_terrain_plane_iteration":
        return plane_ref.uls_terrain_plane_iteration(
            a["xx"].tolist(),
            a["yy"].tolist(),
            a["z"].tolist(),
            flag_bytes(a["finite"]),
            flag_bytes(a["keep"]),
            a["coef"].tolist(),
        )
    if name == "tls_final_plane_iteration":
        return plane_ref.tls_final_plane_iteration(
            a["px"].tolist(),
            a["py_coord"].tolist(),
            a["pz"].tolist(),
            flag_bytes(a["keep"]),
            a["beta"].tolist(),
            a["cx"],
            a["cy"],
            a["robust_z"],
            a["mad_floor"],
        )
    ground = np.array(flag_bytes(a["ground"]), dtype=np.uint8) != 0
    args = [a[p] if p != "ground" else ground for p, _ in PARAMETERS[name]]
    return getattr(support_ref, name)(*args)


def predict(name, args, keywords):
    """('ok', the twin's result), ('error', type, text or None), or ('fault',)."""
    text = matching(name, len(args), keywords)
    if text is not None:
        return ("error", TypeError, text)
    given = dict(zip([p for p, _ in PARAMETERS[name]], args)) | dict(keywords)
    converted = {}
    for parameter, kind in PARAMETERS[name]:
        result = conversion(kind, given[parameter])
        if result[0] == "error":
            prefix = f"argument '{parameter}': " if result[1] is TypeError else None
            return ("error", result[1], prefix)
        converted[parameter] = result[1]
    for parameter, kind in PARAMETERS[name]:
        value = converted[parameter]
        if kind in DTYPES and not (value.flags.c_contiguous or value.flags.f_contiguous):
            return ("error", TypeError, NOT_CONTIGUOUS)
    try:
        return ("ok", twin(name, converted))
    except MedianFault:
        return ("fault",)
    except (ValueError, OverflowError) as error:
        return ("error", type(error), str(error))


# --- the documented result forms ---------------------------------------------------------------------


def assert_fresh_array(array, dtype, inputs):
    assert type(array) is np.ndarray and array.dtype == np.dtype(dtype) and array.ndim == 1
    assert array.flags.c_contiguous and array.flags.writeable
    assert not any(np.shares_memory(array, i) for i in inputs)


def assert_same_support(actual, expected, inputs):
    assert type(actual) is tuple and len(actual) == 2
    assert_fresh_array(actual[0], np.int64, inputs)
    assert_same_array(actual[0], expected[0], np.int64)
    assert type(actual[1]) is int and actual[1] == expected[1] and 0 <= actual[1] <= 8


def assert_same_result(name, actual, expected, inputs):
    if name == "lower_scaffold":
        assert_fresh_array(actual, np.int64, inputs)
        assert_same_array(actual, expected, np.int64)
    elif name == "robust_stats_mask":
        assert type(actual) is tuple and len(actual) == 4
        assert all(type(v) is float and same_float(v, e) for v, e in zip(actual[:3], expected[:3]))
        assert_fresh_array(actual[3], np.bool_, inputs)
        assert actual[3].tolist() == expected[3]
    elif name == "surface_robust_plane_experimental":
        if expected is None:
            assert actual is None
            return
        assert type(actual) is tuple and len(actual) == 7
        assert all(type(v) is float and same_float(v, e) for v, e in zip(actual[:6], expected[:6]))
        assert type(actual[6]) is list and all(f is True or f is False for f in actual[6])
        assert actual[6] == expected[6]
    elif name.endswith("plane_iteration"):
        assert_fresh_array(actual, np.bool_, inputs)
        assert actual.view(np.uint8).tolist() == [int(f) for f in expected]
    elif name == "airborne_prepare_support":
        assert_same_support(actual, expected, inputs)
    elif name.endswith("_batch") or name.endswith("_parallel"):
        assert type(actual) is list and len(actual) == len(expected)
        for row, row_expected in zip(actual, expected):
            assert type(row) is list and len(row) == len(row_expected)
            for got, want in zip(row, row_expected):
                assert_same_support(got, want, inputs)
    else:
        assert type(actual) is list and len(actual) == len(expected)
        for got, want in zip(actual, expected):
            assert_same_support(got, want, inputs)


# --- the property ------------------------------------------------------------------------------------

FUZZ_SETTINGS = settings(
    max_examples=FUZZ_EXAMPLES,
    deadline=None,
    derandomize=not LONG_RUN,
    database=None if not LONG_RUN else settings.default.database,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)


@st.composite
def call_of(draw, name):
    mode = draw(st.sampled_from(MODES))
    values = draw(values_for(name, mode))
    return draw(call_shape(name, values, mode))


def check_call(name, args, keywords):
    function = getattr(kn, name)
    expected = predict(name, args, keywords)
    snapshot = [(v, v.copy()) for v in [*args, *dict(keywords).values()] if isinstance(v, np.ndarray)]
    try:
        result = function(*args, **dict(keywords))
    except BaseException as error:  # noqa: BLE001 - every outcome is compared with the model
        if is_internal_fault(error):
            assert expected == ("fault",), (expected, error)
        else:
            assert isinstance(error, Exception), repr(error)
            assert expected[0] == "error", (expected, repr(error))
            assert type(error) is expected[1], (expected, repr(error))
            text = expected[2]
            if text is not None:
                if text.startswith("argument '"):
                    assert str(error).startswith(text), (expected, repr(error))
                else:
                    assert error.args == (text,), (expected, repr(error))
    else:
        assert expected[0] == "ok", (expected, result)
        inputs = [v for v, _ in snapshot]
        assert_same_result(name, result, expected[1], inputs)
    # Inputs are never written.
    for array, before in snapshot:
        assert np.asarray(array).tobytes() == np.asarray(before).tobytes()


@pytest.mark.parametrize("name", list(PARAMETERS))
def test_any_call_ends_as_the_model_predicts(name):
    @FUZZ_SETTINGS
    @given(call_of(name))
    def fuzz(call):
        args, keywords = call
        check_call(name, args, keywords)

    with np.errstate(all="ignore"):  # casts of NaN into wrong dtypes
        fuzz()
