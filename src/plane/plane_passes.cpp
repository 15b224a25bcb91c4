/*
 * Hands out the pass table of the active instruction set, the scalar one where no wider sets are
 * built.
 */
#include "plane/plane_passes.hpp"

#include "common/isa.hpp"
#include "plane/plane_passes_impl.hpp"

namespace korval {

const PlanePasses& plane_passes() {
    // Static because the returned reference must outlive the call.
    static constexpr PlanePasses kBaseline = plane_passes_detail::passes_for<vec::Scalar>();
#if KORVAL_WIDER_ISAS
    static const PlanePasses* const kTables[] = {&kBaseline, &kPlanePassesAvx2, &kPlanePassesAvx512};
    return *for_active_isa(kTables);
#else
    return kBaseline;
#endif
}

}  // namespace korval
