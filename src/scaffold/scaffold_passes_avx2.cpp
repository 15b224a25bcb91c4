/*
 * Builds the AVX2 table from the shared pass templates.
 */
#include "common/isa.hpp"
#include "common/vec_prelude.hpp"
#include "scaffold/scaffold_passes.hpp"

KORVAL_TARGET_AVX2
#include "common/vec_avx2.hpp"
#include "scaffold/scaffold_passes_impl.hpp"

namespace korval {

// Constant-initialised with function addresses, so start-up runs no AVX2 pass.
const ScaffoldPasses kScaffoldPassesAvx2 = scaffold_passes_detail::passes_for<vec::Avx2>();

}  // namespace korval
KORVAL_TARGET_END
