// The median every robust statistic of the module rests on: the value at the
// middle of the stable ascending order of the input, or the two middle values
// summed, then halved. Found by selection (O(n), the module's hot path):
// selection fixes the middle values up to equality, and only -0.0 and +0.0 are equal with different bits;
// a stable sort keeps those in input order, so a middle zero is the input's zero of the same rank.
#pragma once

#include <cstddef>
#include <span>

#include "stats/scratch.hpp"

namespace korval {
namespace median_detail {

struct Middle {
    double lower;  // sorted position n/2 - 1; set only for an even count
    double upper;  // sorted position n/2
};

// Reorders `work` (at least two values, none NaN).
Middle select_middle(std::span<double> work);

[[noreturn]] void fault_empty();
[[noreturn]] void fault_unordered();

// The zero at `rank` (0-based, input order) among the zeros of `values`.
template <class Values>
double zero_at_rank(const Values& values, std::size_t rank) {
    std::size_t seen = 0;
    for (double v : values) {
        if (v == 0.0) {
            if (seen == rank) return v;
            ++seen;
        }
    }
    return 0.0;  // unreachable: the selection placed a zero at this rank
}

}  // namespace median_detail

// Median of `values` (a sized range of doubles, read in order at most twice,
// never written). `work` is scratch space for at least values.size() doubles.
// An empty input, or a NaN among two or more values, is an internal fault; a
// lone value is returned as it is, NaN included.
template <class Values>
double median(const Values& values, std::span<double> work) {
    using namespace median_detail;
    const std::size_t n = values.size();
    if (n == 0) fault_empty();
    if (n == 1) return *values.begin();

    // A stable sort compares every element at least once, so any NaN faults.
    std::size_t negatives = 0;
    bool unordered = false;
    std::size_t i = 0;
    for (double v : values) {
        work[i++] = v;
        negatives += v < 0.0;
        unordered |= v != v;
    }
    if (unordered) fault_unordered();

    const Middle middle = select_middle(work.first(n));
    const std::size_t k = n / 2;
    // A zero at sorted position p is preceded by exactly `negatives` smaller
    // values, so it is the zero of rank p - negatives in input order.
    double upper = middle.upper;
    if (upper == 0.0) upper = zero_at_rank(values, k - negatives);
    if (n % 2 == 1) return upper;

    double lower = middle.lower;
    if (lower == 0.0) lower = zero_at_rank(values, k - 1 - negatives);
    return (lower + upper) * 0.5;
}

// As above with a working copy of its own.
template <class Values>
double median(const Values& values) {
    Scratch work(values.size());
    return median(values, work.span());
}

}  // namespace korval
