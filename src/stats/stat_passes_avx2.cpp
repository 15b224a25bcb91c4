/*
 * Instantiates the shared pass templates with AVX2 lanes, their headers included inside the target
 * region.
 */
#include "common/isa.hpp"
#include "common/vec_prelude.hpp"
#include "stats/stat_passes.hpp"

KORVAL_TARGET_AVX2
#include "common/vec_avx2.hpp"
#include "stats/stat_passes_impl.hpp"

namespace korval {

const StatPasses kStatPassesAvx2 = stat_passes_detail::passes_for<vec::Avx2>();

}  // namespace korval
KORVAL_TARGET_END
