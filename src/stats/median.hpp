// The median every robust statistic of the module rests on: the value at the
// middle of the stable ascending order of the input, or the two middle values
// summed, then halved. Found by selection (O(n), the module's hot path):
// selection fixes the middle values up to equality, and only -0.0 and +0.0 are equal with different bits;
// a stable sort keeps those in input order, so a middle zero is the input's zero of the same rank.
//
// Large inputs are not copied: a sample brackets the middle ranks between two
// pivots (Floyd and Rivest's selection), one pass counts the values below the
// lower pivot and gathers those between the pivots, and the selection runs on
// that small set. A bracket that misses (improbable) falls back to the copy.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "common/array_view.hpp"
#include "common/finite.hpp"
#include "stats/stat_passes.hpp"

namespace korval {
namespace median_detail {

struct Middle {
    double lower;  // sorted position n/2 - 1; set only for an even count
    double upper;  // sorted position n/2
};

// Inputs below this size are copied whole: the sample would not pay off.
inline constexpr std::size_t kSampledFrom = 4096;

// Reorders `work` (at least two values, none NaN).
Middle select_middle(std::span<double> work);

// From a sample of n values: the pivots bracketing sorted position `rank`.
struct Bracket {
    double lo, hi;
};
std::size_t sample_size(std::size_t n);
std::size_t sample_position(std::uint64_t& state, std::size_t n);
Bracket bracket_rank(std::span<double> sample, std::size_t n, std::size_t rank);
// The middle values of the sorted input, from the `inside` values between
// the pivots (in work) and the count of values below them, selected in turn
// by a sampled pass when they are many; false when the middle ranks lie
// outside.
bool select_inside(std::span<double> work, std::size_t inside, std::size_t below, std::size_t n, Middle& middle);

[[noreturn]] void fault_empty();
[[noreturn]] void fault_unordered();

// The zero at `rank` (0-based, input order) among the zeros of the input.
template <class Value>
double zero_at_rank(std::size_t n, const Value& value, std::size_t rank) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = value(i);
        if (v == 0.0) {
            if (seen == rank) return v;
            ++seen;
        }
    }
    return 0.0;  // unreachable: the selection placed a zero at this rank
}

// NaN, from the bits: integer work beside the pass's float compares.
inline bool is_nan(double v) { return (std::bit_cast<std::uint64_t>(v) & 0x7FFFFFFFFFFFFFFFu) > 0x7FF0000000000000u; }

template <class Value>
std::size_t count_negatives(std::size_t n, const Value& value) {
    std::size_t negatives = 0;
    for (std::size_t i = 0; i < n; ++i) negatives += value(i) < 0.0;
    return negatives;
}

// Copies the input into `work` and selects.
template <class Value>
Middle select_from_copy(std::size_t n, const Value& value, std::span<double> work) {
    // A stable sort compares every element at least once, so any NaN faults.
    bool unordered = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = value(i);
        work[i] = v;
        unordered |= is_nan(v);
    }
    if (unordered) fault_unordered();
    return select_middle(work.first(n));
}

// The median's sample of n values, as many as `sample` holds
// (sample_size(n)); false at the first value the source rejects.
template <class Value>
bool draw_sample(std::size_t n, const Value& value, std::span<double> sample) {
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (double& v : sample) {
        v = value(sample_position(state, n));
        if (Value::rejects(v)) return false;
    }
    return true;
}

enum class Sampled { Selected, Missed, Rejected };

template <class Value>
Sampled select_from_sample(std::size_t n, const Value& value, std::span<double> work, Middle& middle) {
    const std::span<double> sample = work.first(sample_size(n));
    if (!draw_sample(n, value, sample)) return Sampled::Rejected;
    const Bracket bracket = bracket_rank(sample, n, n / 2);
    // One pass (stats/stat_passes.hpp, vectorised) counts the values below
    // the lower pivot and gathers those between the pivots, and reports
    // whether it met a value the source rejects (a NaN lies in neither).
    const BracketCount counted = value.bracket(n, bracket.lo, bracket.hi, work.data());
    if (counted.rejected) return Sampled::Rejected;
    return select_inside(work, counted.inside, counted.below, n, middle) ? Sampled::Selected : Sampled::Missed;
}

// The middle values of n >= 2 values; false, with nothing selected, when
// the source rejects a value it reads on the way.
template <class Value>
bool find_middle(std::size_t n, const Value& value, std::span<double> work, Middle& middle) {
    const Sampled sampled = n < kSampledFrom ? Sampled::Missed : select_from_sample(n, value, work, middle);
    if (sampled == Sampled::Rejected) return false;
    if (sampled == Sampled::Missed) middle = select_from_copy(n, value, work);
    return true;
}

// The median from the middle values of n >= 2 values, when none of those
// is a zero; nothing when one is.
inline std::optional<double> median_of_nonzero_middle(std::size_t n, Middle middle) {
    const bool even = n % 2 == 0;
    if (middle.upper == 0.0 || (even && middle.lower == 0.0)) return std::nullopt;
    return even ? (middle.lower + middle.upper) * 0.5 : middle.upper;
}

// The median from the middle values of n >= 2 values.
template <class Value>
double median_from_middle(std::size_t n, const Value& value, Middle middle) {
    if (const std::optional<double> m = median_of_nonzero_middle(n, middle)) return *m;
    const std::size_t k = n / 2;
    const bool even = n % 2 == 0;
    // A zero at sorted position p is preceded by exactly the negative values,
    // so it is the zero of rank p - negatives in input order.
    const std::size_t negatives = count_negatives(n, value);
    double upper = middle.upper;
    if (upper == 0.0) upper = zero_at_rank(n, value, k - negatives);
    if (!even) return upper;

    double lower = middle.lower;
    if (lower == 0.0) lower = zero_at_rank(n, value, k - 1 - negatives);
    return (lower + upper) * 0.5;
}

}  // namespace median_detail

// Median of the n values value(0) .. value(n-1), read a few times (a sample,
// one pass, rarely a copy, and twice more when a middle value is a zero) and
// never written. `work` is scratch space for at least n
// doubles. An empty input, or a NaN among two or more values, is an internal
// fault; a lone value is returned as it is, NaN included.
template <class Value>
double median_of(std::size_t n, const Value& value, std::span<double> work) {
    using namespace median_detail;
    if (n == 0) fault_empty();
    if (n == 1) return value(0);

    Middle middle{};
    if (!find_middle(n, value, work, middle)) fault_unordered();
    return median_from_middle(n, value, middle);
}

// The sources a median reads: doubles in memory at any alignment, or their
// absolute deviations from a centre. value(i) reads one; bracket() is the
// source's full pass; rejects() names the values that stop the selection
// (NaN: the median faults).
struct StoredValues {
    const unsigned char* data;

    double operator()(std::size_t i) const {
        double v;
        std::memcpy(&v, data + i * sizeof(double), sizeof v);
        return v;
    }
    static bool rejects(double v) { return median_detail::is_nan(v); }
    BracketCount bracket(std::size_t n, double lo, double hi, double* gathered) const {
        return stat_passes().bracket(data, n, lo, hi, gathered);
    }
};

struct AbsoluteDeviations {
    const unsigned char* data;
    double centre;

    double operator()(std::size_t i) const { return std::fabs(StoredValues{data}(i)-centre); }
    static bool rejects(double v) { return median_detail::is_nan(v); }
    BracketCount bracket(std::size_t n, double lo, double hi, double* gathered) const {
        return stat_passes().deviation_bracket(data, n, centre, lo, hi, gathered);
    }
};

// Stored values that must all be finite, checked by the median's own pass.
struct FiniteValues : StoredValues {
    static bool rejects(double v) { return !is_finite(v); }
    BracketCount bracket(std::size_t n, double lo, double hi, double* gathered) const {
        return stat_passes().finite_bracket(data, n, lo, hi, gathered);
    }
};

// The median of n >= 1 values, or nothing when one is not finite: then no
// value has been selected and the caller reports its error.
inline std::optional<double> finite_median(const Elements<double>& values, std::span<double> work) {
    using namespace median_detail;
    const std::size_t n = values.size();
    const FiniteValues value{{values.bytes()}};
    if (n < kSampledFrom && !stat_passes().all_finite(value.data, n)) return std::nullopt;
    if (n == 1) return value(0);
    Middle middle{};
    if (!find_middle(n, value, work, middle)) return std::nullopt;
    return median_from_middle(n, value, middle);
}

// Pivots bracketing the median of a set, from a sample drawn from it (at
// least two values, none NaN; reordered): for a pass that counts and gathers
// against them while it stores the set (median_after_bracket).
inline median_detail::Bracket middle_pivots(std::span<double> sample) {
    return median_detail::bracket_rank(sample, sample.size(), sample.size() / 2);
}

// The median of the n >= 1 values value(0) .. value(n-1), when the pass that
// stored them also counted them against pivots (BracketCount), the values
// between the pivots gathered into `work`: a set large enough for sampling
// selects among those and reads the values again only on a miss; a smaller
// one is copied, as by median_of.
template <class Value>
double median_after_bracket(std::size_t n, const Value& value, const BracketCount& counted, std::span<double> work) {
    using namespace median_detail;
    if (n < kSampledFrom) return median_of(n, value, work);
    if (counted.rejected) fault_unordered();
    Middle middle{};
    if (!select_inside(work, counted.inside, counted.below, n, middle)) middle = select_from_copy(n, value, work);
    return median_from_middle(n, value, middle);
}

// The median of n values from a pass's count against pivots alone (the
// values between them in `work`), as median_after_bracket finds it, when
// that needs no value read again: nothing for a set too small for
// sampling, a NaN, a miss, or a middle value that is a zero (whose sign the
// input's order decides).
inline std::optional<double> median_from_bracket(std::size_t n, const BracketCount& counted, std::span<double> work) {
    using namespace median_detail;
    if (n < kSampledFrom || counted.rejected) return std::nullopt;
    Middle middle{};
    if (!select_inside(work, counted.inside, counted.below, n, middle)) return std::nullopt;
    return median_of_nonzero_middle(n, middle);
}

inline double median(std::span<const double> values, std::span<double> work) {
    return median_of(values.size(), StoredValues{reinterpret_cast<const unsigned char*>(values.data())}, work);
}

// As above, after the pass that stored the values counted them against
// pivots, when it did (median_after_bracket).
inline double median(std::span<const double> values, const std::optional<BracketCount>& counted,
                     std::span<double> work) {
    if (!counted) return median(values, work);
    const StoredValues stored{reinterpret_cast<const unsigned char*>(values.data())};
    return median_after_bracket(values.size(), stored, *counted, work);
}

inline double median(const Elements<double>& values, std::span<double> work) {
    return median_of(values.size(), StoredValues{values.bytes()}, work);
}

}  // namespace korval
