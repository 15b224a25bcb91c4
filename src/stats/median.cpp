#include "stats/median.hpp"

#include <algorithm>
#include <cmath>

#include "common/internal_fault.hpp"

namespace korval::median_detail {
namespace {

// The iterator at position i of a span.
std::span<double>::iterator at(std::span<double> values, std::size_t i) {
    return values.begin() + static_cast<std::ptrdiff_t>(i);
}

}  // namespace

// About n^(2/3) values: the sample's own selection and the gathered set
// between the pivots then cost about the same, both small next to the pass.
std::size_t sample_size(std::size_t n) {
    const double cube_root = std::cbrt(static_cast<double>(n));
    return std::clamp<std::size_t>(static_cast<std::size_t>(cube_root * cube_root), 64, n / 4);
}

// splitmix64, scaled to 0..n-1: a fixed sequence, so the pivots (never the
// result) are the same from call to call.
std::size_t sample_position(std::uint64_t& state, std::size_t n) {
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    return static_cast<std::size_t>((static_cast<unsigned __int128>(z) * n) >> 64);
}

// The place of `rank` (of n) in the sample, widened by three standard
// deviations of a sample rank (sqrt(s)/2) on each side: a miss, and with it
// the fallback to the copy, comes about once in 400 calls.
Bracket bracket_rank(std::span<double> sample, std::size_t n, std::size_t rank) {
    const std::size_t s = sample.size();
    const auto centre = static_cast<std::size_t>((static_cast<unsigned __int128>(rank) * s) / n);
    const auto delta = static_cast<std::size_t>(1.5 * std::sqrt(static_cast<double>(s))) + 1;
    const std::size_t lo_rank = centre > delta ? centre - delta : 0;
    const std::size_t hi_rank = std::min(s - 1, centre + delta);
    std::nth_element(sample.begin(), at(sample, lo_rank), sample.end());
    const double lo = sample[lo_rank];
    std::nth_element(at(sample, lo_rank), at(sample, hi_rank), sample.end());
    return Bracket{lo, sample[hi_rank]};
}

namespace {

// The values at sorted positions `rank` and, with `lower`, rank - 1 of
// `values` (no NaN), which it reorders.
Middle select_ranks(std::span<double> values, std::size_t rank, bool lower, std::span<double> spare);

// As select_ranks, by one sampled pass over `values` into `spare` (room for
// all of them) and a selection among the few between the pivots; false
// when the ranks lie outside them.
bool select_ranks_sampled(std::span<double> values, std::size_t rank, bool lower, std::span<double> spare,
                          Middle& middle) {
    const std::size_t m = values.size();
    const std::size_t s = sample_size(m);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::size_t j = 0; j < s; ++j) spare[j] = values[sample_position(state, m)];
    const Bracket bracket = bracket_rank(spare.first(s), m, rank);
    const BracketCount counted = stat_passes().bracket(reinterpret_cast<const unsigned char*>(values.data()), m,
                                                       bracket.lo, bracket.hi, spare.data());
    const std::size_t first = lower ? rank - 1 : rank;
    if (counted.below > first || counted.below + counted.inside <= rank) return false;
    middle = select_ranks(spare.first(counted.inside), rank - counted.below, lower, spare.subspan(counted.inside));
    return true;
}

Middle select_ranks(std::span<double> values, std::size_t rank, bool lower, std::span<double> spare) {
    // Large sets select by sampling too, while the spare room holds a pass's gathering.
    Middle middle{};
    if (values.size() >= kSampledFrom && spare.size() >= values.size() &&
        select_ranks_sampled(values, rank, lower, spare, middle)) {
        return middle;
    }
    std::nth_element(values.begin(), at(values, rank), values.end());
    middle.upper = values[rank];
    // Everything before position `rank` is <= values[rank]; its largest is
    // the value one position down in sorted order.
    if (lower) middle.lower = *std::max_element(values.begin(), at(values, rank));
    return middle;
}

}  // namespace

Middle select_middle(std::span<double> work) { return select_ranks(work, work.size() / 2, work.size() % 2 == 0, {}); }

bool select_inside(std::span<double> work, std::size_t inside, std::size_t below, std::size_t n, Middle& middle) {
    const std::size_t k = n / 2;
    const std::size_t first = n % 2 == 0 ? k - 1 : k;  // lowest middle rank needed
    if (below > first || below + inside <= k) return false;
    middle = select_ranks(work.first(inside), k - below, n % 2 == 0, work.subspan(inside));
    return true;
}

void fault_empty() { throw InternalFault("median of an empty sequence"); }

void fault_unordered() { throw InternalFault("median: unordered comparison, a NaN among the values to sort"); }

}  // namespace korval::median_detail
