/*
 * Exposes the robust_stats_mask kernel to Python and packs its statistics and mask into one tuple.
 */
#include "binding/functions.hpp"
#include "stats/robust_stats.hpp"

namespace korval::binding {
namespace {

constinit Signature<Float64Array, Float, Float, Float> robust_stats_mask_signature{
    "robust_stats_mask", "residuals", "mad_floor", "lower_mult", "upper_mult"};

// (median, mad, scale, mask as a bool array)
PyObject* stats_tuple(RobustStats&& stats) {
    // The move gives up the mask's buffer, so stats.mask must not be read afterwards.
    return tuple_of(stats.median, stats.mad, stats.scale, std::move(stats.mask));
}

}  // namespace

constinit Function robust_stats_mask_function =
    function_of<robust_stats_mask, robust_stats_mask_signature, stats_tuple>();

}  // namespace korval::binding
