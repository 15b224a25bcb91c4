// Runs every kernel with vector passes on seeded inputs, once on the baseline
// path and once on each path named on the command line, and compares the
// results bit for bit (values, masks, ids, errors and internal faults).
//   isa_paths PATH...   prints one JSON object per path:
//   {"isa": "avx512", "supported": true, "cases": N, "mismatches": M, "first": "...", "digest": "..."}
// Unsupported paths are reported as such and not run. Exit status 1 on any
// mismatch. The digest, of everything the path returned, is the same on every
// machine that gives the same bits: `make cross` compares the baseline's on
// 64-bit Arm (under qemu) with this machine's. tests/test_isa_paths.py builds
// and runs it.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/isa.hpp"
#include "plane/plane_fit.hpp"
#include "scaffold/lower_scaffold.hpp"
#include "stats/robust_stats.hpp"

namespace {

using korval::ArrayView;
using korval::Flag;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Appends what a kernel returned, to the bit.
struct Record {
    std::string bytes;

    void raw(const void* data, std::size_t size) { bytes.append(static_cast<const char*>(data), size); }
    void number(double v) { raw(&v, sizeof v); }
    void text(const char* t) { bytes += t; }
    template <class T, class Allocator>
    void values(const std::vector<T, Allocator>& v) {
        number(static_cast<double>(v.size()));
        raw(v.data(), v.size() * sizeof(T));
    }
    template <class T, class Body>
    void result(const korval::Expected<T>& r, Body body) {
        if (!r) {
            text("error:");
            text(r.error().message);
            return;
        }
        body(*r);
    }
};

// A run of a kernel that may fault; the fault's text is the result.
template <class Call>
void guarded(Record& out, Call call) {
    try {
        call();
    } catch (const std::exception& fault) {
        out.text("fault:");
        out.text(fault.what());
    }
}

// Doubles at any alignment: copies placed `offset` bytes into a buffer.
struct Placed {
    std::vector<unsigned char> buffer;
    std::size_t size;

    Placed(const std::vector<double>& values, std::size_t offset)
        : buffer(values.size() * sizeof(double) + offset + 1), size(values.size()) {
        if (!values.empty()) std::memcpy(buffer.data() + offset, values.data(), values.size() * sizeof(double));
        start = buffer.data() + offset;
    }
    ArrayView<double> view() const { return ArrayView<double>(start, size, true); }

    const unsigned char* start;
};

struct Inputs {
    std::vector<double> x, y, z, r;
    std::vector<Flag> keep, gate;
    std::vector<std::int64_t> ids;
};

// Values from a pool chosen per case: plain noise, heavy repeats and ties,
// signed zeros, and optionally infinities and NaNs sprinkled in.
class Draw {
public:
    explicit Draw(std::uint64_t seed) : rng_(seed) {}

    std::vector<double> values(std::size_t n, int pool, double specials) {
        std::vector<double> v(n);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::normal_distribution<double> normal(0.0, 1.0);
        for (double& e : v) {
            switch (pool) {
                case 0: e = normal(rng_); break;
                case 1: e = static_cast<double>(rng_() % 5) - 2.0; break;  // ties
                case 2: e = (rng_() % 2 ? -0.0 : 0.0) + static_cast<double>(rng_() % 3 == 0); break;
                default: e = normal(rng_) * 1e300; break;
            }
            if (unit(rng_) < specials) {
                const double special[] = {kInf, -kInf, kNaN, 0.0, -0.0, 1e308, -1e308};
                e = special[rng_() % 7];
            }
        }
        return v;
    }
    std::vector<Flag> flags(std::size_t n, double share) {
        std::vector<Flag> f(n);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (Flag& e : f) e = unit(rng_) < share ? static_cast<Flag>(rng_() % 8 == 0 ? 2 : 1) : 0;
        return f;
    }
    std::uint64_t next() { return rng_(); }

private:
    std::mt19937_64 rng_;
};

// Everything the kernels return on one input, for one path.
std::string run_kernels(const Inputs& in, std::size_t offset, std::uint64_t variant) {
    Record out;
    const Placed x(in.x, offset), y(in.y, offset), z(in.z, offset), r(in.r, offset);
    const std::size_t n = in.x.size();
    const ArrayView<Flag> keep(in.keep.data(), n, true), gate(in.gate.data(), n, true);
    const std::vector<double> coef_values{0.01 * static_cast<double>(variant % 7), -0.02, 0.5};
    const Placed coef(coef_values, offset);
    const double floor = variant % 3 == 0 ? 0.0 : 0.01;
    const double mults[][2] = {{3.0, 3.0}, {0.0, 0.0}, {-1.0, 2.5}, {4.0, 1.8}};
    const double* mult = mults[variant % 4];

    const auto robust_stats = [&](const Placed& residuals) {
        guarded(out, [&] {
            out.result(korval::robust_stats_mask(residuals.view(), floor, mult[0], mult[1]),
                       [&](const korval::RobustStats& s) {
                           out.number(s.median);
                           out.number(s.mad);
                           out.number(s.scale);
                           out.values(s.mask);
                       });
        });
    };
    robust_stats(r);
    // One non-finite residual the median's sample may miss: only the full
    // pass that also selects finds it.
    if (n > 0) {
        std::vector<double> lone = in.r;
        const double special[] = {kInf, -kInf, kNaN};
        lone[(variant * 7919) % n] = special[variant % 3];
        robust_stats(Placed(lone, offset));
    }
    for (bool asymmetric : {false, true}) {
        guarded(out, [&] {
            out.result(korval::surface_plane_iteration(x.view(), y.view(), z.view(), keep, coef.view(), asymmetric),
                       [&](const korval::Buffer<Flag>& m) { out.values(m); });
        });
        guarded(out, [&] {
            out.result(korval::surface_robust_plane_experimental(x.view(), y.view(), z.view(), asymmetric),
                       [&](const std::optional<korval::RobustPlaneFit>& fit) {
                           if (!fit) return out.text("none");
                           for (double v : {fit->b0, fit->b1, fit->b2, fit->cx, fit->cy, fit->rms}) out.number(v);
                           out.values(fit->mask);
                       });
        });
    }
    guarded(out, [&] {
        out.result(korval::uls_terrain_plane_iteration(x.view(), y.view(), z.view(), gate, keep, coef.view()),
                   [&](const korval::Buffer<Flag>& m) { out.values(m); });
    });
    guarded(out, [&] {
        out.result(korval::tls_final_plane_iteration(x.view(), y.view(), z.view(), keep, coef.view(), 0.25, -0.5,
                                                     mult[1], floor),
                   [&](const korval::Buffer<Flag>& m) { out.values(m); });
    });
    const ArrayView<std::int64_t> ids(in.ids.data(), n, true);
    // z as the easting too: its pools hold ties and zeros of both signs at
    // the extremes. The finest cell gives the largest inputs a grid of a few
    // cells per point, split into ranges of keys.
    const std::vector<double> cells = n > 100000 ? std::vector<double>{1.0, 0.2, 0.01} : std::vector<double>{1.0, 0.2};
    for (const Placed* easting : {&x, &z}) {
        for (double cell : cells) {
            guarded(out, [&] {
                out.result(korval::lower_scaffold(ids, easting->view(), y.view(), z.view(), cell),
                           [&](const korval::Buffer<std::int64_t>& winners) { out.values(winners); });
            });
        }
    }
    return out.bytes;
}

// Sizes around every lane count and block tail, around the median's switch
// to its sampled selection, and one large enough for the plane functions'
// deviation ring.
std::vector<std::size_t> sizes() {
    std::vector<std::size_t> s;
    for (std::size_t n = 0; n <= 40; ++n) s.push_back(n);
    for (std::size_t n : std::initializer_list<std::size_t>{63, 64, 65, 127, 128, 129, 1000, 4095, 4096, 4097, 4103,
                                                            5001, 20011, 65543, 250007, 1000003}) {
        s.push_back(n);
    }
    return s;
}

struct Case {
    Inputs inputs;
    std::size_t offset;
    std::uint64_t variant;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    Draw draw(20240613);
    std::uint64_t variant = 0;
    for (std::size_t n : sizes()) {
        const int repeats = n > 5000 ? 4 : 12;
        for (int k = 0; k < repeats; ++k, ++variant) {
            const int pool = k % 4;
            // Mostly finite, so that the medians run; every third case has specials.
            const double specials = k % 3 == 2 ? 0.02 : 0.0;
            Inputs in;
            in.x = draw.values(n, 0, specials);
            in.y = draw.values(n, k % 2 == 0 ? 0 : 1, specials);
            in.z = draw.values(n, pool, specials);
            in.r = draw.values(n, pool, k % 6 == 5 ? 0.001 : 0.0);
            in.keep = draw.flags(n, k % 5 == 4 ? 0.02 : 0.6);
            in.gate = draw.flags(n, 0.9);
            in.ids.resize(n);
            for (std::size_t i = 0; i < n; ++i) in.ids[i] = static_cast<std::int64_t>(draw.next() % 1000);
            all.push_back(Case{std::move(in), k % 3 == 1 ? std::size_t{1} : std::size_t{0}, variant});
        }
    }
    return all;
}

// 64-bit FNV-1a, continued from `hash` over `bytes`.
std::uint64_t fnv1a(std::uint64_t hash, const std::string& bytes) {
    for (char byte : bytes) hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3u;
    return hash;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Case> all = cases();
    std::vector<std::string> baseline;
    korval::use_isa(korval::Isa::Baseline);
    for (const Case& c : all) baseline.push_back(run_kernels(c.inputs, c.offset, c.variant));

    bool mismatch = false;
    for (int a = 1; a < argc; ++a) {
        const std::string name = argv[a];
        std::optional<korval::Isa> isa;
        for (korval::Isa candidate : korval::kIsas) {
            if (name == korval::isa_name(candidate)) isa = candidate;
        }
        if (!isa) {
            std::fprintf(stderr, "unknown path %s\n", name.c_str());
            return 2;
        }
        if (!korval::use_isa(*isa)) {
            std::printf("{\"isa\": \"%s\", \"supported\": false}\n", name.c_str());
            continue;
        }
        std::size_t mismatches = 0;
        std::string first;
        std::uint64_t digest = 0xcbf29ce484222325u;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const std::string result = run_kernels(all[i].inputs, all[i].offset, all[i].variant);
            digest = fnv1a(digest, result);
            if (result == baseline[i]) continue;
            if (mismatches++ == 0) {
                first = "n=" + std::to_string(all[i].inputs.x.size()) + " variant=" + std::to_string(all[i].variant);
            }
        }
        mismatch |= mismatches != 0;
        std::printf(
            "{\"isa\": \"%s\", \"supported\": true, \"cases\": %zu, \"mismatches\": %zu, \"first\": \"%s\", "
            "\"digest\": \"%016llx\"}\n",
            name.c_str(), all.size(), mismatches, first.c_str(), static_cast<unsigned long long>(digest));
    }
    return mismatch ? 1 : 0;
}
