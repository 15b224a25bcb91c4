/*
 * Picks the pass table for the active instruction set; builds without wider sets get the scalar
 * one.
 */
#include "stats/stat_passes.hpp"

#include "common/isa.hpp"
#include "stats/stat_passes_impl.hpp"

namespace korval {

const StatPasses& stat_passes() {
    static constexpr StatPasses kBaseline = stat_passes_detail::passes_for<vec::Scalar>();
#if KORVAL_WIDER_ISAS
    // Takes only addresses, so the extern tables need not be initialised first.
    static const StatPasses* const kTables[] = {&kBaseline, &kStatPassesAvx2, &kStatPassesAvx512};
    return *for_active_isa(kTables);
#else
    return kBaseline;
#endif
}

}  // namespace korval
