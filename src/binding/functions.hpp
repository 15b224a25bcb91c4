// The module's functions, one row each, defined beside the binding of their
// kernels and listed in registration order by the table in module.cpp.
#pragma once

#include "binding/call.hpp"

namespace korval::binding {

extern Function lower_scaffold_function;
extern Function robust_stats_mask_function;
extern Function surface_robust_plane_experimental_function;
extern Function surface_plane_iteration_function;
extern Function uls_terrain_plane_iteration_function;
extern Function tls_final_plane_iteration_function;
extern Function airborne_prepare_support_function;
extern Function airborne_prepare_support_multi_function;
extern Function airborne_prepare_support_multi_cached_function;
extern Function airborne_prepare_support_multi_batch_function;
extern Function airborne_prepare_support_multi_batch_parallel_function;

}  // namespace korval::binding
