/*
 * Builds the AVX-512 table from the shared pass templates.
 */
#include "common/isa.hpp"
#include "common/vec_prelude.hpp"
#include "scaffold/scaffold_passes.hpp"

KORVAL_TARGET_AVX512
#include "common/vec_avx512.hpp"
#include "scaffold/scaffold_passes_impl.hpp"

namespace korval {

// The header's extern declaration gives this const its external linkage.
const ScaffoldPasses kScaffoldPassesAvx512 = scaffold_passes_detail::passes_for<vec::Avx512>();

}  // namespace korval
KORVAL_TARGET_END
