// The module's functions, one row each, defined beside the binding of their
// kernels and listed in registration order by the table in module.cpp.
#pragma once

#include "binding/call.hpp"

namespace korval::binding {

extern Function lower_scaffold_function;
extern Function airborne_prepare_support_function;
extern Function airborne_prepare_support_multi_function;
extern Function airborne_prepare_support_multi_cached_function;
extern Function airborne_prepare_support_multi_batch_function;
extern Function airborne_prepare_support_multi_batch_parallel_function;

}  // namespace korval::binding
