// Times the computing stage of the support batch alone: the sequential and
// the pool kernel called directly, with no Python object built. Reads the
// batch from raw little-endian files written by bench/stage.py:
//   batch_stage DIR REPEATS EXCLUSION CELL MIN_POINTS MIN_SECTORS
// and prints the median seconds of each as JSON.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/prepare_support.hpp"

namespace {

// Reads the whole file at once as raw bytes. An empty file gives an empty vector, while one that
// cannot be opened ends the process with status 2.
std::vector<unsigned char> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The view borrows the vector's memory, so the vector must outlive it. The element count rounds
// down: 20 bytes seen as double give 20 / 8 = 2 elements, and the last 4 bytes are ignored.
template <class T>
korval::ArrayView<T> view(const std::vector<unsigned char>& bytes) {
    return korval::ArrayView<T>(bytes.data(), bytes.size() / sizeof(T), true);
}

// Takes its argument by value because sorting reorders it. For an even count this is the upper of
// the two middle values: with 4 samples, index 4 / 2 = 2 picks the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s DIR REPEATS EXCLUSION CELL MIN_POINTS MIN_SECTORS\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int repeats = std::atoi(argv[2]);
    const double exclusion = std::strtod(argv[3], nullptr);
    const double cell = std::strtod(argv[4], nullptr);
    const std::uint64_t min_points = std::strtoull(argv[5], nullptr, 10);
    const std::uint64_t min_sectors = std::strtoull(argv[6], nullptr, 10);

    // Everything is loaded before the first timing, so file reading never counts towards a sample.
    const auto x = slurp(dir + "/x"), y = slurp(dir + "/y"), z = slurp(dir + "/z"), ground = slurp(dir + "/ground");
    const auto cand = slurp(dir + "/candidate_ids"), nbr = slurp(dir + "/neighbor_ids");
    const auto offsets = slurp(dir + "/offsets"), radii = slurp(dir + "/radii");

    // The parameter is generic so that both kernels go through identical code. The clock covers
    // building the views and the kernel call. Checking and freeing the result happen after the
    // second clock reading.
    auto run = [&](auto kernel) {
        const auto start = std::chrono::steady_clock::now();
        auto result = kernel(view<double>(x), view<double>(y), view<double>(z), view<korval::Flag>(ground),
                             view<std::int64_t>(cand), view<std::int64_t>(nbr), view<std::int64_t>(offsets),
                             view<double>(radii), exclusion, cell, min_points, min_sectors);
        const auto stop = std::chrono::steady_clock::now();
        if (!result) {
            std::fprintf(stderr, "kernel failed: %s\n", result.error().message);
            std::exit(1);
        }
        return std::chrono::duration<double>(stop - start).count();
    };
    // The returned time is dropped, which keeps this one-off cost out of the first parallel
    // sample.
    run(korval::airborne_prepare_support_multi_batch_parallel);  // starts the pool
    std::vector<double> sequential, parallel;
    // With REPEATS 3 the calls run sequential, parallel, parallel, sequential, sequential,
    // parallel, so neither kernel always follows the other.
    for (int r = 0; r < repeats; ++r) {
        // Interleaved, the order alternating from round to round.
        if (r % 2 == 0) {
            sequential.push_back(run(korval::airborne_prepare_support_multi_batch));
            parallel.push_back(run(korval::airborne_prepare_support_multi_batch_parallel));
        } else {
            parallel.push_back(run(korval::airborne_prepare_support_multi_batch_parallel));
            sequential.push_back(run(korval::airborne_prepare_support_multi_batch));
        }
    }
    std::printf("{\"stage_sequential\": %.9g, \"stage_parallel\": %.9g}\n", median(sequential), median(parallel));
    return 0;
}
