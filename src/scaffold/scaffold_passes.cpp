/*
 * Hands out one table of pass functions, the scalar one when no wider instruction sets are
 * compiled in.
 */
#include "scaffold/scaffold_passes.hpp"

#include "common/isa.hpp"
#include "scaffold/scaffold_passes_impl.hpp"

namespace korval {

const ScaffoldPasses& scaffold_passes() {
    // Static storage keeps the returned reference valid after the call.
    static constexpr ScaffoldPasses kBaseline = scaffold_passes_detail::passes_for<vec::Scalar>();
#if KORVAL_WIDER_ISAS
    static const ScaffoldPasses* const kTables[] = {&kBaseline, &kScaffoldPassesAvx2, &kScaffoldPassesAvx512};
    return *for_active_isa(kTables);
#else
    return kBaseline;
#endif
}

}  // namespace korval
