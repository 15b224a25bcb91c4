// A band's kept residuals as an interval of doubles. The symmetric test
// |r − m| <= s keeps r when r − m >= −s and r − m <= s, and r − m never
// decreases as r grows: its ends are found by bisection over the doubles in
// their order, with the test's own arithmetic.
#include "plane/band.hpp"

#include <bit>
#include <cstdint>
#include <limits>

#include "common/finite.hpp"

namespace korval {
namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// Positions of the doubles in numeric order (-0.0 just before +0.0).
std::uint64_t order_of(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    return (bits & kSignBit) != 0 ? ~bits : bits | kSignBit;
}
double at_order(std::uint64_t position) {
    return std::bit_cast<double>((position & kSignBit) != 0 ? position & ~kSignBit : ~position);
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The least double of [−inf, +inf] where `holds` turns true (it holds at +inf
// and, once true, stays true for greater values).
template <class Test>
double first_holding(const Test& holds) {
    std::uint64_t low = order_of(-kInfinity), high = order_of(kInfinity);
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (holds(at_order(mid))) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return at_order(low);
}

double rounded_to_float(double v) { return static_cast<float>(v); }

}  // namespace

NarrowBand narrow_band(const BandBounds& bounds) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (!bounds.symmetric) return NarrowBand{rounded_to_float(bounds.lo), rounded_to_float(bounds.hi)};
    const double centre = bounds.centre, limit = bounds.limit;
    if (!is_finite(centre) || !is_finite(limit)) return NarrowBand{kNaN, kNaN};
    // Both tests hold at +inf and fail at -inf: the greatest r with
    // r − m <= s lies just below the least with r − m > s.
    const double lo = first_holding([&](double r) { return r - centre >= -limit; });
    const double above = first_holding([&](double r) { return r - centre > limit; });
    const double hi = at_order(order_of(above) - 1);
    if (lo > hi) return NarrowBand{kInfinity, -kInfinity};
    return NarrowBand{rounded_to_float(lo), rounded_to_float(hi)};
}

}  // namespace korval
