#include "common/buffer.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace korval {

void* allocate_block(std::size_t bytes) {
    if (bytes < kHugePageBlockBytes) {
        void* block = std::malloc(bytes == 0 ? 1 : bytes);
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }
    // aligned_alloc wants a multiple of the alignment; the rounding costs
    // memory only as part of the last huge page.
    const std::size_t rounded = (bytes + (kHugePageBytes - 1)) & ~(kHugePageBytes - 1);
    if (rounded < bytes) throw std::bad_alloc();
    void* block = std::aligned_alloc(kHugePageBytes, rounded);
    if (block == nullptr) throw std::bad_alloc();
    // Only advice: a kernel without transparent huge pages ignores it or
    // refuses it, and the block works the same on small pages.
    (void)madvise(block, rounded, MADV_HUGEPAGE);
    return block;
}

void release_block(void* block) noexcept { std::free(block); }

}  // namespace korval
