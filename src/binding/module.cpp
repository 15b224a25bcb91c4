// The _korval_native module: its function table, in registration order (the
// order of the module's attributes and of `__all__`).
#include <Python.h>

#include <array>
#include <string>

#include "binding/functions.hpp"
#include "binding/module_init.hpp"

namespace korval::binding {

// The class its internal faults are raised as (binding/errors.hpp).
const char* const kInternalFaultName = "_korval_native.InternalFault";

namespace {

constinit std::array kFunctionTable{
    &lower_scaffold_function,
    &robust_stats_mask_function,
    &surface_robust_plane_experimental_function,
    &surface_plane_iteration_function,
    &uls_terrain_plane_iteration_function,
    &tls_final_plane_iteration_function,
    &airborne_prepare_support_function,
    &airborne_prepare_support_multi_function,
    &airborne_prepare_support_multi_cached_function,
    &airborne_prepare_support_multi_batch_function,
    &airborne_prepare_support_multi_batch_parallel_function,
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_korval_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

ModuleStorage<kFunctionTable.size()> module_storage;

}  // namespace
}  // namespace korval::binding

PyMODINIT_FUNC PyInit__korval_native() {
    using namespace korval::binding;
    return initialise_module(module_definition, kFunctionTable, module_storage);
}
