/*
 * Lends each thread its one kept buffer, and gives a nested use a separate allocation that ends
 * with the object.
 */
#include "stats/scratch.hpp"

namespace korval {
namespace {

struct KeptScratch {
    std::unique_ptr<double[]> data;
    std::size_t size = 0;
    bool in_use = false;
};

thread_local KeptScratch kept;

}  // namespace

ThreadScratch::ThreadScratch(std::size_t size) : size_(size) {
    if (kept.in_use) {
        nested_ = std::make_unique_for_overwrite<double[]>(size);
        data_ = nested_.get();
        return;
    }
    if (kept.size < size) {
        // Freeing first keeps the old and new buffers from coexisting, and size is zeroed so a
        // throwing allocation leaves `kept` empty but consistent.
        kept.data.reset();
        kept.size = 0;
        kept.data = std::make_unique_for_overwrite<double[]>(size);
        kept.size = size;
    }
    kept.in_use = true;
    reuses_kept_ = true;
    data_ = kept.data.get();
}

ThreadScratch::~ThreadScratch() {
    if (!reuses_kept_) return;
    kept.in_use = false;
    if (kept.size > kKeptScratchBytes / sizeof(double)) {
        kept.data.reset();
        kept.size = 0;
    }
}

}  // namespace korval
