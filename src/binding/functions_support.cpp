#include "binding/functions.hpp"
#include "binding/results.hpp"
#include "support/prepare_support.hpp"

namespace korval::binding {
namespace {

constinit Signature support_signature{
    "airborne_prepare_support",
    {"x", "y", "z", "ground", "nbr", "point_id", "exclusion_radius_m", "scaffold_cell_m", "min_support_points",
     "min_support_sectors"}};
constinit Signature support_multi_signature{
    "airborne_prepare_support_multi",
    {"x", "y", "z", "ground", "nbr_max", "point_id", "radii", "exclusion_radius_m", "scaffold_cell_m",
     "min_support_points", "min_support_sectors"}};
constinit Signature support_multi_cached_signature{
    "airborne_prepare_support_multi_cached",
    {"x", "y", "z", "ground", "nbr_max", "point_id", "radii", "exclusion_radius_m", "scaffold_cell_m",
     "min_support_points", "min_support_sectors"}};
constinit Signature support_batch_signature{
    "airborne_prepare_support_multi_batch",
    {"x", "y", "z", "ground", "candidate_ids", "neighbor_ids", "offsets", "radii", "exclusion_radius_m",
     "scaffold_cell_m", "min_support_points", "min_support_sectors"}};
constinit Signature support_batch_parallel_signature{
    "airborne_prepare_support_multi_batch_parallel",
    {"x", "y", "z", "ground", "candidate_ids", "neighbor_ids", "offsets", "radii", "exclusion_radius_m",
     "scaffold_cell_m", "min_support_points", "min_support_sectors"}};

// (ids as an int64 array that takes over the vector, sector_count as an int)
PyObject* support_tuple(SupportResult&& result) { return tuple_of(std::move(result.ids), result.sector_count); }

PyObject* support_list(std::vector<SupportResult>&& results) { return list_of(std::move(results), support_tuple); }

PyObject* batch_list(std::vector<std::vector<SupportResult>>&& results) {
    return list_of(std::move(results), support_list);
}

PyObject* support_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_call(support_signature, args, nargs, kwnames, [](Arguments& a) {
        auto x = a.float64_array(0);
        auto y = a.float64_array(1);
        auto z = a.float64_array(2);
        auto ground = a.bool_array(3);
        auto nbr = a.int64_array(4);
        std::int64_t point_id = a.int64(5);
        double exclusion_radius_m = a.float64(6);
        double scaffold_cell_m = a.float64(7);
        std::uint64_t min_support_points = a.uint64(8);
        std::uint64_t min_support_sectors = a.uint64(9);
        return support_tuple(take(airborne_prepare_support(x, y, z, ground, nbr, point_id, exclusion_radius_m,
                                                           scaffold_cell_m, min_support_points,
                                                           min_support_sectors)));
    });
}

// The multi-radius forms share parameters and differ only in their kernel.
template <auto kernel>
PyObject* multi_call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_call(signature, args, nargs, kwnames, [](Arguments& a) {
        auto x = a.float64_array(0);
        auto y = a.float64_array(1);
        auto z = a.float64_array(2);
        auto ground = a.bool_array(3);
        auto nbr_max = a.int64_array(4);
        std::int64_t point_id = a.int64(5);
        auto radii = a.float64_array(6);
        double exclusion_radius_m = a.float64(7);
        double scaffold_cell_m = a.float64(8);
        std::uint64_t min_support_points = a.uint64(9);
        std::uint64_t min_support_sectors = a.uint64(10);
        return support_list(take(kernel(x, y, z, ground, nbr_max, point_id, radii, exclusion_radius_m,
                                        scaffold_cell_m, min_support_points, min_support_sectors)));
    });
}

// Likewise the two batch forms.
template <auto kernel>
PyObject* batch_call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_call(signature, args, nargs, kwnames, [](Arguments& a) {
        auto x = a.float64_array(0);
        auto y = a.float64_array(1);
        auto z = a.float64_array(2);
        auto ground = a.bool_array(3);
        auto candidate_ids = a.int64_array(4);
        auto neighbor_ids = a.int64_array(5);
        auto offsets = a.int64_array(6);
        auto radii = a.float64_array(7);
        double exclusion_radius_m = a.float64(8);
        double scaffold_cell_m = a.float64(9);
        std::uint64_t min_support_points = a.uint64(10);
        std::uint64_t min_support_sectors = a.uint64(11);
        return batch_list(take(kernel(x, y, z, ground, candidate_ids, neighbor_ids, offsets, radii,
                                      exclusion_radius_m, scaffold_cell_m, min_support_points,
                                      min_support_sectors)));
    });
}

PyObject* support_multi_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return multi_call<airborne_prepare_support_multi>(support_multi_signature, args, nargs, kwnames);
}

PyObject* support_multi_cached_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return multi_call<airborne_prepare_support_multi_cached>(support_multi_cached_signature, args, nargs,
                                                             kwnames);
}

PyObject* support_batch_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return batch_call<airborne_prepare_support_multi_batch>(support_batch_signature, args, nargs, kwnames);
}

PyObject* support_batch_parallel_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return batch_call<airborne_prepare_support_multi_batch_parallel>(support_batch_parallel_signature, args,
                                                                     nargs, kwnames);
}

}  // namespace

constinit Function airborne_prepare_support_function{&support_signature, support_entry};
constinit Function airborne_prepare_support_multi_function{&support_multi_signature, support_multi_entry};
constinit Function airborne_prepare_support_multi_cached_function{&support_multi_cached_signature,
                                                                 support_multi_cached_entry};
constinit Function airborne_prepare_support_multi_batch_function{&support_batch_signature, support_batch_entry};
constinit Function airborne_prepare_support_multi_batch_parallel_function{&support_batch_parallel_signature,
                                                                          support_batch_parallel_entry};

}  // namespace korval::binding
