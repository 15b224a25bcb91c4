// Eight lanes of AVX-512 (F, DQ, BW, VL), the operations of vec::Scalar
// (vec_scalar.hpp). Include it only after a `#pragma GCC target` that
// enables those sets (the *_avx512.cpp units): its functions carry no target
// of their own.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korval::vec {

// Lane masks are native here, so tails, compression and expansion need no lookup tables. M is
// still a plain unsigned, as in Avx2, with lane i in bit i, and is narrowed to eight bits where an
// intrinsic takes it.
struct Avx512 {
    static constexpr std::size_t width = 8;
    using F = __m512d;
    using M = unsigned;

    static F load(const unsigned char* at) { return _mm512_loadu_pd(at); }
    // Masked-out lanes become 0.0 and their memory cannot fault.
    static F load_first(const unsigned char* at, std::size_t lanes) { return _mm512_maskz_loadu_pd(first(lanes), at); }
    static void store(double* out, F v) { _mm512_storeu_pd(out, v); }
    static void store_first(double* out, F v, std::size_t lanes) { _mm512_mask_storeu_pd(out, first(lanes), v); }
    static F set1(double v) { return _mm512_set1_pd(v); }
    static F add(F a, F b) { return _mm512_add_pd(a, b); }
    static F sub(F a, F b) { return _mm512_sub_pd(a, b); }
    static F mul(F a, F b) { return _mm512_mul_pd(a, b); }
    static F div(F a, F b) { return _mm512_div_pd(a, b); }
    static F abs(F a) { return _mm512_abs_pd(a); }
    static F blend(M m, F a, F b) { return _mm512_mask_blend_pd(static_cast<__mmask8>(m), a, b); }
    // The masked forms: GCC 12's plain ones read an undefined vector.
    static F min(F a, F b) { return _mm512_mask_min_pd(a, 0xFF, a, b); }
    // As with min, b is the result when either operand is NaN or both are zeros, matching Avx2.
    static F max(F a, F b) { return _mm512_mask_max_pd(a, 0xFF, a, b); }
    // The scale part of the immediate is zero, so this rounds to whole numbers.
    static F trunc(F a) { return _mm512_mask_roundscale_pd(a, 0xFF, a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static void store_whole(std::uint64_t* out, F v) {
        // Converts directly and would cut off a fraction, where the Avx2 form rounds and is
        // limited to values below 2^52. The two agree only on whole values from 0 to below that
        // limit.
        _mm512_storeu_si512(out, _mm512_mask_cvttpd_epu64(_mm512_setzero_si512(), 0xFF, v));
    }

    static void store_narrow(unsigned char* at, F v, std::size_t lanes) {
        auto* out = reinterpret_cast<float*>(at);
        // The masked store keeps the floats past the tail unchanged.
        if (lanes < width) return _mm256_mask_storeu_ps(out, first(lanes), _mm512_maskz_cvtpd_ps(0xFF, v));
        _mm256_storeu_ps(out, _mm512_maskz_cvtpd_ps(0xFF, v));
    }
    static F load_narrow(const unsigned char* at, std::size_t lanes) {
        const auto* in = reinterpret_cast<const float*>(at);
        return _mm512_maskz_cvtps_pd(0xFF,
                                     lanes < width ? _mm256_maskz_loadu_ps(first(lanes), in) : _mm256_loadu_ps(in));
    }

    static M lt(F a, F b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static M le(F a, F b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static M ge(F a, F b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static M nan(F a) { return _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q); }
    // Quiet or signalling NaN, or an infinity of either sign.
    static M not_finite(F a) { return _mm512_fpclass_pd_mask(a, 0x01 | 0x08 | 0x10 | 0x80); }
    using B = __m128i;
    static B flags(const unsigned char* at) {
        std::int64_t eight;
        std::memcpy(&eight, at, 8);
        return _mm_cvtsi64_si128(eight);
    }
    // Bytes past `lanes` are not read and count as 0, so their flags come out clear.
    static B flags_first(const unsigned char* at, std::size_t lanes) { return _mm_maskz_loadu_epi8(first(lanes), at); }
    // The comparison covers sixteen bytes but only the low eight are lanes, hence the mask.
    static M is_one(B b) { return _mm_cmpeq_epi8_mask(b, _mm_set1_epi8(1)) & 0xFFu; }
    static M is_set(B b) { return _mm_test_epi8_mask(b, b) & 0xFFu; }
    static std::size_t count(M m) { return static_cast<std::size_t>(__builtin_popcount(m)); }

    // Always writes eight doubles, so `out` needs that room: m = 0x90 puts lanes 4 and 7 in out[0]
    // and out[1], zeros in the other six, and returns 2.
    static std::size_t compress_store(double* out, F v, M m) {
        _mm512_storeu_pd(out, _mm512_maskz_compress_pd(static_cast<__mmask8>(m), v));
        return count(m);
    }
    // Touches only count(m) doubles, for the end of an output.
    static std::size_t compress_store_first(double* out, F v, M m) {
        _mm512_mask_compressstoreu_pd(out, static_cast<__mmask8>(m), v);
        return count(m);
    }
    // Reads count(m) doubles from `in`; lanes outside the mask become 0.0, unlike the leftovers in
    // Avx2.
    static F expand_load(const double* in, M m) { return _mm512_maskz_expandloadu_pd(static_cast<__mmask8>(m), in); }
    static void store_flags(unsigned char* out, M m) {
        const auto eight = static_cast<std::uint64_t>(_mm_cvtsi128_si64(flag_bytes(m)));
        std::memcpy(out, &eight, 8);
    }
    static void store_flags_first(unsigned char* out, M m, std::size_t lanes) {
        _mm_mask_storeu_epi8(out, first(lanes), flag_bytes(m));
    }

private:
    // Shifting in 32 bits lets a full vector work: 8 lanes give 256 - 1 = 0xFF, 3 give 0b111, and
    // 0 gives an empty mask.
    static __mmask8 first(std::size_t lanes) { return static_cast<__mmask8>((1u << lanes) - 1); }
    // One byte per mask bit: m = 5 gives 1, 0, 1 and then zeros.
    static __m128i flag_bytes(M m) { return _mm_maskz_set1_epi8(static_cast<__mmask16>(m), 1); }
};

}  // namespace korval::vec
