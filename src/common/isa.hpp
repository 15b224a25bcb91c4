// The instruction sets the kernels' vector passes are built for, and which
// one runs: the best the processor has, chosen once at run time. The module
// stays a plain build for its architecture; only the passes compiled for a
// wider set (the *_avx2.cpp and *_avx512.cpp units) use it, and only when it
// is present. Every path gives the same bits: the passes vectorise
// comparisons, selection, counting and gathers, and keep each value's own
// arithmetic.
//
// The wider sets are x86-64's. On any other architecture only the baseline
// path is built (CMake leaves out the *_avx2.cpp and *_avx512.cpp units),
// the wider ones are reported unsupported, and the passes are the baseline's:
// the same plain C++ that x86-64 runs without them.
#pragma once

#if defined(__x86_64__)
#define KORVAL_WIDER_ISAS 1
#else
#define KORVAL_WIDER_ISAS 0
#endif

namespace korval {

enum class Isa { Baseline, Avx2, Avx512 };

inline constexpr Isa kIsas[] = {Isa::Baseline, Isa::Avx2, Isa::Avx512};

const char* isa_name(Isa isa);

// Whether this processor (and its operating system) runs `isa`.
bool isa_supported(Isa isa);

// The path the passes take now.
Isa active_isa();

// Makes the passes take `isa` from now on, for every thread; false, and no
// change, when the processor lacks it. For the native test driver, which
// compares every path with the baseline; the module never calls it.
bool use_isa(Isa isa);

// The entry of `tables` (one per Isa, in kIsas order) for the active path,
// where the wider sets are built.
template <class Table>
const Table& for_active_isa(const Table (&tables)[3]) {
    return tables[static_cast<int>(active_isa())];
}

}  // namespace korval

// Brackets the code a *_avx2.cpp or *_avx512.cpp unit compiles for its set.
// Everything included before the opening bracket (the standard library, the
// baseline kernels) keeps the plain x86-64 target, so no inline or template
// function that other units share is ever emitted with wider instructions;
// inside go only templates over that unit's lane set (common/vec_*.hpp), so
// their instances are the unit's own. No "fma": -ffp-contract=off aside, a
// fused multiply-add cannot be emitted at all.
#if KORVAL_WIDER_ISAS
#define KORVAL_TARGET_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,popcnt\")")
#define KORVAL_TARGET_AVX512 \
    _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512dq,avx512bw,avx512vl,popcnt\")")
#define KORVAL_TARGET_END _Pragma("GCC pop_options")
#endif
