/*
 * Exposes the plane kernels to Python. Each signature lists one kind and one name per kernel
 * parameter, and function_of joins it with the kernel and a result builder into a table row. The
 * signatures are not const, because a row points at their Parameters, whose interned names are
 * filled in at module initialisation.
 */
#include "binding/functions.hpp"
#include "plane/plane_fit.hpp"

namespace korval::binding {
namespace {

constinit Signature<Float64Array, Float64Array, Float64Array, Bool> surface_robust_plane_experimental_signature{
    "surface_robust_plane_experimental", "x", "y", "z", "asymmetric_high"};

// None, or (b0, b1, b2, cx, cy, rms, selection as a list of True and False)
PyObject* fit_tuple(std::optional<RobustPlaneFit>&& fit) {
    // An absent fit is an ordinary result for the caller to test, not an exception.
    if (!fit) return none();
    return tuple_of(fit->b0, fit->b1, fit->b2, fit->cx, fit->cy, fit->rms, FlagList{std::move(fit->mask)});
}

constinit Signature<Float64Array, Float64Array, Float64Array, BoolArray, Float64Array, Bool>
    surface_plane_iteration_signature{"surface_plane_iteration", "xx", "yy", "z", "keep", "coef", "asymmetric_high"};

constinit Signature<Float64Array, Float64Array, Float64Array, BoolArray, BoolArray, Float64Array>
    uls_terrain_plane_iteration_signature{"uls_terrain_plane_iteration", "xx", "yy", "z", "finite", "keep", "coef"};

// The compiler checks the kinds against the kernel but cannot check the names: swapping "cx" and
// "cy", both Float, would still compile and misdirect keyword arguments.
constinit Signature<Float64Array, Float64Array, Float64Array, BoolArray, Float64Array, Float, Float, Float, Float>
    tls_final_plane_iteration_signature{
        "tls_final_plane_iteration", "px", "py_coord", "pz", "keep", "beta", "cx", "cy", "robust_z", "mad_floor"};

}  // namespace

constinit Function surface_robust_plane_experimental_function =
    function_of<surface_robust_plane_experimental, surface_robust_plane_experimental_signature, fit_tuple>();
// This row and the two below hand the kernel's flag buffer to NumPy without a copy.
constinit Function surface_plane_iteration_function =
    function_of<surface_plane_iteration, surface_plane_iteration_signature, bool_array>();
constinit Function uls_terrain_plane_iteration_function =
    function_of<uls_terrain_plane_iteration, uls_terrain_plane_iteration_signature, bool_array>();
constinit Function tls_final_plane_iteration_function =
    function_of<tls_final_plane_iteration, tls_final_plane_iteration_signature, bool_array>();

}  // namespace korval::binding
