/*
 * Probes the processor on first use and keeps the chosen path in one atomic that all threads
 * share. Later queries only load it. An override must pass the same support test before it is
 * stored.
 */
#include "common/isa.hpp"

#include <atomic>

namespace korval {
namespace {

Isa best_supported() {
    // Widest first, as the first supported set wins.
    for (Isa isa : {Isa::Avx512, Isa::Avx2}) {
        if (isa_supported(isa)) return isa;
    }
    return Isa::Baseline;
}

std::atomic<Isa>& active() {
    // A function-local static is initialised once, even when threads race here.
    static std::atomic<Isa> isa{best_supported()};
    return isa;
}

}  // namespace

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::Avx2: return "avx2";
        case Isa::Avx512: return "avx512";
        case Isa::Baseline: break;
    }
    return "baseline";
}

// libgcc's checks include the operating system's support of the wider
// registers (XGETBV), not only the processor's feature bits.
bool isa_supported(Isa isa) {
    switch (isa) {
#if KORVAL_WIDER_ISAS
        case Isa::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
        case Isa::Avx512:
            // The AVX-512 units are compiled with all five features, so one missing rules the set
            // out.
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("popcnt");
#else
        case Isa::Avx2:
        case Isa::Avx512: return false;
#endif
        case Isa::Baseline: break;
    }
    return true;
}

Isa active_isa() { return active().load(std::memory_order_relaxed); }

bool use_isa(Isa isa) {
    if (!isa_supported(isa)) return false;
    // Relaxed suffices: no other data is published through this value.
    active().store(isa, std::memory_order_relaxed);
    return true;
}

}  // namespace korval
