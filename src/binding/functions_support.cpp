/*
 * Exposes the support kernels to Python in single, multi-radius and batch forms. The result
 * builders nest: support_tuple converts one result, support_list a vector of them, and batch_list
 * a vector of such vectors. Forms with equal parameters get their signatures from a shared helper,
 * so their parameter names cannot drift apart.
 */
#include "binding/functions.hpp"
#include "support/prepare_support.hpp"

namespace korval::binding {
namespace {

// The UInt64 kinds keep negative minimums from reaching the kernel: passing -1 for
// min_support_points raises OverflowError during conversion.
constinit Signature<Float64Array, Float64Array, Float64Array, BoolArray, Int64Array, Int64, Float, Float, UInt64,
                    UInt64>
    support_signature{"airborne_prepare_support",
                      "x",
                      "y",
                      "z",
                      "ground",
                      "nbr",
                      "point_id",
                      "exclusion_radius_m",
                      "scaffold_cell_m",
                      "min_support_points",
                      "min_support_sectors"};

// The multi-radius forms share their parameters, and so do the two batch forms.
using MultiSignature = Signature<Float64Array, Float64Array, Float64Array, BoolArray, Int64Array, Int64, Float64Array,
                                 Float, Float, UInt64, UInt64>;
using BatchSignature = Signature<Float64Array, Float64Array, Float64Array, BoolArray, Int64Array, Int64Array,
                                 Int64Array, Float64Array, Float, Float, UInt64, UInt64>;

// Must stay constexpr, since the constinit variables below need constant initialisation. The
// constructor takes exactly one name per kind, so adding a parameter means changing the alias and
// this list together.
constexpr MultiSignature multi_signature(const char* function) {
    return MultiSignature{function,
                          "x",
                          "y",
                          "z",
                          "ground",
                          "nbr_max",
                          "point_id",
                          "radii",
                          "exclusion_radius_m",
                          "scaffold_cell_m",
                          "min_support_points",
                          "min_support_sectors"};
}
// These twelve names fill kMaxParameters exactly. A thirteenth would fail the static_assert in
// Signature until that limit is raised.
constexpr BatchSignature batch_signature(const char* function) {
    return BatchSignature{function,
                          "x",
                          "y",
                          "z",
                          "ground",
                          "candidate_ids",
                          "neighbor_ids",
                          "offsets",
                          "radii",
                          "exclusion_radius_m",
                          "scaffold_cell_m",
                          "min_support_points",
                          "min_support_sectors"};
}

// Each function needs its own signature object even where the parameters agree, because error
// texts take the function's name from it.
constinit MultiSignature support_multi_signature = multi_signature("airborne_prepare_support_multi");
constinit MultiSignature support_multi_cached_signature = multi_signature("airborne_prepare_support_multi_cached");
constinit BatchSignature support_batch_signature = batch_signature("airborne_prepare_support_multi_batch");
constinit BatchSignature support_batch_parallel_signature =
    batch_signature("airborne_prepare_support_multi_batch_parallel");

// (ids as an int64 array that takes over the vector, sector_count as an int)
PyObject* support_tuple(SupportResult&& result) { return tuple_of(std::move(result.ids), result.sector_count); }

PyObject* support_list(std::vector<SupportResult>&& results) { return list_of(std::move(results), support_tuple); }

// Gives Python a list of lists of tuples; support_list builds each inner list.
PyObject* batch_list(std::vector<std::vector<SupportResult>>&& results) {
    return list_of(std::move(results), support_list);
}

}  // namespace

constinit Function airborne_prepare_support_function =
    function_of<airborne_prepare_support, support_signature, support_tuple>();
constinit Function airborne_prepare_support_multi_function =
    function_of<airborne_prepare_support_multi, support_multi_signature, support_list>();
constinit Function airborne_prepare_support_multi_cached_function =
    function_of<airborne_prepare_support_multi_cached, support_multi_cached_signature, support_list>();
// The GIL stays held while a kernel runs, in the parallel form below too, so code on pool threads
// must not call Python: it would wait for a lock that the calling thread keeps.
constinit Function airborne_prepare_support_multi_batch_function =
    function_of<airborne_prepare_support_multi_batch, support_batch_signature, batch_list>();
// The kinds, names and builder equal those of the row above, so Python code can switch between the
// two batch forms by changing only the function name.
constinit Function airborne_prepare_support_multi_batch_parallel_function =
    function_of<airborne_prepare_support_multi_batch_parallel, support_batch_parallel_signature, batch_list>();

}  // namespace korval::binding
