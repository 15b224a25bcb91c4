/*
 * Builds the AVX-512 pass table from the shared templates.
 */
#include "common/isa.hpp"
#include "common/vec_prelude.hpp"
#include "plane/plane_passes.hpp"

// plane_passes.hpp is already included above, so its inline functions stay outside this target
// region.
KORVAL_TARGET_AVX512
#include "common/vec_avx512.hpp"
#include "plane/plane_passes_impl.hpp"

namespace korval {

const PlanePasses kPlanePassesAvx512 = plane_passes_detail::passes_for<vec::Avx512>();

}  // namespace korval
KORVAL_TARGET_END
