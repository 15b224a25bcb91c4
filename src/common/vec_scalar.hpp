// The baseline lane set of the vector passes: one double at a time, plain
// C++ on any architecture. The wider sets (vec_avx2.hpp, vec_avx512.hpp) offer the
// same operations on 4 and 8 lanes; a pass is written once against them.
//
// Lane masks are unsigned bit sets, bit i for lane i. Comparisons are the
// ordered ones of C++ (false when either side is NaN). The wider sets also
// read and write the first `lanes` of a block alone (the *_first functions,
// for a last, short block), with masked loads and stores: no stack copies,
// whose alignment AddressSanitizer's fake stack frames do not keep.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/finite.hpp"

namespace korval::vec {

struct Scalar {
    static constexpr std::size_t width = 1;
    using F = double;
    using M = unsigned;

    static F load(const unsigned char* at) {
        double v;
        std::memcpy(&v, at, sizeof v);
        return v;
    }
    static void store(double* out, F v) { *out = v; }
    static F set1(double v) { return v; }
    static F add(F a, F b) { return a + b; }
    static F sub(F a, F b) { return a - b; }
    static F mul(F a, F b) { return a * b; }
    static F div(F a, F b) { return a / b; }
    static F abs(F a) { return std::fabs(a); }
    // The lanes of `m` from b, the others from a.
    static F blend(M m, F a, F b) { return m != 0 ? b : a; }
    // a < b ? a : b and a > b ? a : b, lane by lane (b when either is NaN).
    static F min(F a, F b) { return a < b ? a : b; }
    static F max(F a, F b) { return a > b ? a : b; }
    // Rounded toward zero; and a whole number in [0, 2^52) stored as an integer.
    static F trunc(F a) { return std::trunc(a); }
    static void store_whole(std::uint64_t* out, F v) { *out = static_cast<std::uint64_t>(v); }

    // The first `lanes` values rounded to float, 4 bytes each at any
    // alignment, and read back as doubles (lanes past `lanes` read as zero).
    static void store_narrow(unsigned char* at, F v, std::size_t) {
        const auto narrow = static_cast<float>(v);
        std::memcpy(at, &narrow, sizeof narrow);
    }
    static F load_narrow(const unsigned char* at, std::size_t) {
        float narrow;
        std::memcpy(&narrow, at, sizeof narrow);
        return narrow;
    }

    static M lt(F a, F b) { return a < b; }
    static M le(F a, F b) { return a <= b; }
    static M ge(F a, F b) { return a >= b; }
    static M nan(F a) { return a != a; }
    static M not_finite(F a) { return !is_finite(a); }
    // A block's flag bytes, and the lanes whose byte is 1 or non-zero.
    using B = unsigned char;
    static B flags(const unsigned char* at) { return *at; }
    static M is_one(B b) { return b == 1; }
    static M is_set(B b) { return b != 0; }
    static std::size_t count(M m) { return m; }

    // Writes `width` values at `out` (so `out` needs that room), the lanes of
    // `m` first and in lane order; returns how many those are.
    static std::size_t compress_store(double* out, F v, M m) {
        *out = v;
        return m;
    }
    // The lanes of `m`, in lane order, from consecutive values at `in` (which
    // holds count(m) of them); the other lanes are unspecified.
    static F expand_load(const double* in, M m) { return m != 0 ? *in : 0.0; }
    static void store_flags(unsigned char* out, M m) { *out = static_cast<unsigned char>(m); }
};

}  // namespace korval::vec
