// The storage of arrays a kernel returns: a vector whose elements start
// unset and whose large blocks sit on huge pages.
//
// A result of millions of elements is written once, right after it is
// allocated, and its fresh memory dominates: a 4 KiB page costs a fault (in
// a virtual machine about as much as writing the page several times), and
// zero-filling it first only to overwrite it is a whole pass. So a Buffer
// default-initialises its elements (every kernel writes each element before
// anything reads it; ask for a value, `Buffer<T>(n, T{})`, where one is
// needed), and a block of kHugePageBlockBytes or more is aligned to 2 MiB and
// advised to the kernel for transparent huge pages, as NumPy does for its own
// arrays: one fault per 2 MiB.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace korval {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
inline constexpr std::size_t kHugePageBlockBytes = std::size_t{4} << 20;

// Storage of `bytes` bytes (at least one), aligned for any element type;
// throws std::bad_alloc. Released with release_block.
void* allocate_block(std::size_t bytes);
void release_block(void* block) noexcept;

template <class T>
struct BufferAllocator {
    using value_type = T;

    BufferAllocator() = default;
    template <class U>
    BufferAllocator(const BufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        return static_cast<T*>(allocate_block(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { release_block(p); }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    friend bool operator==(const BufferAllocator&, const BufferAllocator<U>&) noexcept {
        return true;
    }
};

template <class T>
using Buffer = std::vector<T, BufferAllocator<T>>;

}  // namespace korval
