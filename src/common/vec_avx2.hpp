// Four lanes of AVX2, the operations of vec::Scalar (vec_scalar.hpp). Include
// it only after a `#pragma GCC target` that enables AVX2 (the *_avx2.cpp
// units): its functions carry no target of their own.
#pragma once

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korval::vec {

// Per 4-lane mask, the 32-bit source lanes of a permutation between the
// mask's lanes and the first lanes, in order: toward the front or back out.
using LaneMoves = std::array<std::array<std::int32_t, 8>, 16>;
// A double moves as a pair of 32-bit lanes because AVX2's full-width permutation by run-time
// indices works on 32-bit lanes. For mask 0b1010 toward the front, lanes 1 and 3 go to 0 and 1, so
// the row starts 2, 3, 6, 7; back out, entries 2, 3 are 0, 1 and entries 6, 7 are 2, 3. Entries
// not written stay 0, so those target lanes get copies of source lane 0's low half and carry no
// usable value.
consteval LaneMoves lane_moves(bool to_front) {
    LaneMoves table{};
    for (unsigned m = 0; m < 16; ++m) {
        unsigned k = 0;
        for (unsigned lane = 0; lane < 4; ++lane) {
            if ((m >> lane) & 1u) {
                const unsigned to = to_front ? k : lane;
                const unsigned from = to_front ? lane : k;
                table[m][2 * to] = static_cast<std::int32_t>(2 * from);
                table[m][2 * to + 1] = static_cast<std::int32_t>(2 * from + 1);
                ++k;
            }
        }
    }
    return table;
}

struct Avx2 {
    static constexpr std::size_t width = 4;
    using F = __m256d;
    using M = unsigned;

    static F load(const unsigned char* at) { return _mm256_loadu_pd(reinterpret_cast<const double*>(at)); }
    // Memory of the lanes past `lanes` is not accessed and they come back as 0.0, so a tail can
    // end right at the end of its array.
    static F load_first(const unsigned char* at, std::size_t lanes) {
        return _mm256_maskload_pd(reinterpret_cast<const double*>(at), first(lanes));
    }
    static void store(double* out, F v) { _mm256_storeu_pd(out, v); }
    static void store_first(double* out, F v, std::size_t lanes) { _mm256_maskstore_pd(out, first(lanes), v); }
    static F set1(double v) { return _mm256_set1_pd(v); }
    static F add(F a, F b) { return _mm256_add_pd(a, b); }
    static F sub(F a, F b) { return _mm256_sub_pd(a, b); }
    static F mul(F a, F b) { return _mm256_mul_pd(a, b); }
    static F div(F a, F b) { return _mm256_div_pd(a, b); }
    // -0.0 is the sign bit alone, and andnot clears that bit in `a`.
    static F abs(F a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    // A set bit takes the lane from b, a clear one from a. With m = 5 the AND gives (1, 0, 4, 0),
    // which equals lane_bits in lanes 0 and 2, so those come from b. The comparison is needed
    // because blendv looks only at each lane's top bit.
    static F blend(M m, F a, F b) {
        const __m256i lane_bits = _mm256_setr_epi64x(1, 2, 4, 8);
        const __m256i chosen = _mm256_and_si256(_mm256_set1_epi64x(static_cast<long long>(m)), lane_bits);
        return _mm256_blendv_pd(a, b, _mm256_castsi256_pd(_mm256_cmpeq_epi64(chosen, lane_bits)));
    }
    // Operand order matters: when either value is NaN, or both are zeros, the instruction returns
    // b. The same holds for max.
    static F min(F a, F b) { return _mm256_min_pd(a, b); }
    static F max(F a, F b) { return _mm256_max_pd(a, b); }
    static F trunc(F a) { return _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    // 2^52 + v holds v in its low mantissa bits.
    static void store_whole(std::uint64_t* out, F v) {
        // Valid for whole v from 0 to below 2^52, where the sum keeps the exponent of 2^52 and XOR
        // strips it: 5 gives 0x4330000000000005, then 5. A fraction would be rounded by the
        // addition.
        const __m256d shift = _mm256_set1_pd(4503599627370496.0);
        const __m256i bits = _mm256_xor_si256(_mm256_castpd_si256(_mm256_add_pd(v, shift)), _mm256_castpd_si256(shift));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bits);
    }

    // Converts to float, rounding in the current mode. With fewer than four lanes the masked store
    // leaves the floats behind the tail untouched.
    static void store_narrow(unsigned char* at, F v, std::size_t lanes) {
        auto* out = reinterpret_cast<float*>(at);
        if (lanes < width) return _mm_maskstore_ps(out, first_narrow(lanes), _mm256_cvtpd_ps(v));
        _mm_storeu_ps(out, _mm256_cvtpd_ps(v));
    }
    static F load_narrow(const unsigned char* at, std::size_t lanes) {
        const auto* in = reinterpret_cast<const float*>(at);
        return _mm256_cvtps_pd(lanes < width ? _mm_maskload_ps(in, first_narrow(lanes)) : _mm_loadu_ps(in));
    }

    // The ordered comparisons are false when either side is NaN, so the complement of lt is not
    // ge.
    static M lt(F a, F b) { return bits(_mm256_cmp_pd(a, b, _CMP_LT_OQ)); }
    static M le(F a, F b) { return bits(_mm256_cmp_pd(a, b, _CMP_LE_OQ)); }
    static M ge(F a, F b) { return bits(_mm256_cmp_pd(a, b, _CMP_GE_OQ)); }
    static M nan(F a) { return bits(_mm256_cmp_pd(a, a, _CMP_UNORD_Q)); }
    static M not_finite(F a) {
        // The per-lane form of is_finite's test, inverted: an exponent field of all ones marks an
        // infinity or a NaN.
        const __m256i exponent = _mm256_set1_epi64x(0x7FF0000000000000);
        const __m256i masked = _mm256_and_si256(_mm256_castpd_si256(a), exponent);
        return bits(_mm256_castsi256_pd(_mm256_cmpeq_epi64(masked, exponent)));
    }
    using B = __m128i;
    static B flags(const unsigned char* at) { return flags_first(at, width); }
    // `lanes` is at most 4, the size of `four`. Bytes not copied stay 0, so is_one and is_set both
    // report those lanes as clear.
    static B flags_first(const unsigned char* at, std::size_t lanes) {
        std::int32_t four = 0;
        std::memcpy(&four, at, lanes);
        return _mm_cvtsi32_si128(four);
    }
    static M is_one(B b) { return bytes_equal(b, 1); }
    // Differs from is_one for bytes other than 0 and 1: a 2 is set but not one. The final mask
    // drops the high bits that the complement turns on.
    static M is_set(B b) { return ~bytes_equal(b, 0) & 0xFu; }
    static std::size_t count(M m) { return static_cast<std::size_t>(__builtin_popcount(m)); }

    // Writes four doubles whatever the mask, so `out` needs room for all four. Only the first
    // count(m) are meaningful, and the returned count is how far the output advances.
    static std::size_t compress_store(double* out, F v, M m) {
        _mm256_storeu_pd(out, compress(v, m));
        return count(m);
    }
    // Writes exactly count(m) doubles, for an output without room for a full vector.
    static std::size_t compress_store_first(double* out, F v, M m) {
        store_first(out, compress(v, m), count(m));
        return count(m);
    }
    // Reads only count(m) doubles and spreads them over the set lanes in order: with m = 0b1010,
    // in[0] lands in lane 1 and in[1] in lane 3. The other lanes hold leftovers and must not be
    // used.
    static F expand_load(const double* in, M m) {
        const F packed = load_first(reinterpret_cast<const unsigned char*>(in), count(m));
        const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kExpand[m].data()));
        return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(packed), order));
    }
    static void store_flags(unsigned char* out, M m) { std::memcpy(out, &kFlagBytes[m], 4); }
    static void store_flags_first(unsigned char* out, M m, std::size_t lanes) {
        std::memcpy(out, &kFlagBytes[m], lanes);
    }

private:
    static M bits(F compared) { return static_cast<M>(_mm256_movemask_pd(compared)); }
    static M bytes_equal(B b, char byte) {
        // Only the low four bytes are lanes; the mask discards the results for the other twelve.
        return static_cast<M>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8(byte)))) & 0xFu;
    }
    // All ones in the first `lanes` 64-bit lanes.
    static __m256i first(std::size_t lanes) {
        // Lane i is on when lanes > i: 3 turns on lanes 0, 1 and 2, and 0 turns on none.
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(lanes)), _mm256_setr_epi64x(0, 1, 2, 3));
    }
    // All ones in the first `lanes` 32-bit lanes of four.
    static __m128i first_narrow(std::size_t lanes) {
        return _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(lanes)), _mm_setr_epi32(0, 1, 2, 3));
    }
    static F compress(F v, M m) {
        const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompress[m].data()));
        return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), order));
    }

    static constexpr LaneMoves kCompress = lane_moves(true);
    static constexpr LaneMoves kExpand = lane_moves(false);
    // For each 4-lane mask, its lanes as four bytes of 0 or 1.
    static constexpr std::array<std::uint32_t, 16> kFlagBytes = [] {
        std::array<std::uint32_t, 16> table{};
        for (unsigned m = 0; m < 16; ++m) {
            // Lane 0 goes to the lowest byte, the first in memory on x86: m = 5 gives 0x00010001,
            // stored as 1, 0, 1, 0.
            for (unsigned lane = 0; lane < 4; ++lane) table[m] |= ((m >> lane) & 1u) << (8 * lane);
        }
        return table;
    }();
};

}  // namespace korval::vec
