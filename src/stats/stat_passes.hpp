// The full passes of the median and of robust_stats_mask, compiled for every
// instruction set (common/isa.hpp) from one source (stat_passes_impl.hpp);
// stat_passes() is the active set's.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "common/array_view.hpp"
#include "common/isa.hpp"

namespace korval {

// Of the values of a pass: how many lie below the lower pivot, how many
// between the pivots (inclusive above) were gathered, and whether the pass
// met a value its caller rejects (a NaN, which lies in neither; for
// finite_bracket also an infinity).
struct BracketCount {
    std::size_t below;
    std::size_t inside;
    bool rejected;
};

// Of a pass's values, for the median of their absolute deviations from a
// centre known only to lie in [centre_lo, centre_hi] while the pass runs:
// how many are nearer than `lo` to every such centre, and, in input order,
// those that could be nearer than `lo` or further than `hi` (none of the
// others can lie in [lo, hi]). A deviation bracket pass over `values` alone
// then completes the count once the centre is known.
struct DeviationRing {
    double centre_lo, centre_hi, lo, hi;
    std::size_t below;
    std::span<const double> values;
};

// What a pass sorts its values into a DeviationRing by, and the ring's room
// (empty: no ring).
struct RingPivots {
    double centre_lo, centre_hi, lo, hi;
    std::span<double> room;
};

// A pass's count against its pivots and, unless the ring outgrew its room,
// the ring.
struct RingedCount {
    BracketCount counted;
    std::optional<DeviationRing> ring;
};

struct StatPasses {
    // Counts the n doubles at `values` below `lo` and gathers those in
    // [lo, hi] into `gathered` (room for n), in input order.
    BracketCount (*bracket)(const unsigned char* values, std::size_t n, double lo, double hi, double* gathered);
    // As `bracket`, rejecting infinities too: the finiteness check of
    // robust_stats_mask done by its first median's pass.
    BracketCount (*finite_bracket)(const unsigned char* values, std::size_t n, double lo, double hi, double* gathered);
    // As finite_bracket, also putting the values in a ring for their
    // deviation median (`ring` with room).
    RingedCount (*finite_bracket_ring)(const unsigned char* values, std::size_t n, double lo, double hi,
                                       double* gathered, const RingPivots& ring);
    // As `bracket`, over the absolute deviations |v − centre|.
    BracketCount (*deviation_bracket)(const unsigned char* values, std::size_t n, double centre, double lo, double hi,
                                      double* gathered);
    // Whether all n doubles at `values` are finite (inputs too small for
    // the sampled median).
    bool (*all_finite)(const unsigned char* values, std::size_t n);
    // out[i] = lo <= v_i && v_i <= hi.
    void (*within)(const unsigned char* values, std::size_t n, double lo, double hi, Flag* out);
};

const StatPasses& stat_passes();

#if KORVAL_WIDER_ISAS
extern const StatPasses kStatPassesAvx2;
extern const StatPasses kStatPassesAvx512;
#endif

}  // namespace korval
