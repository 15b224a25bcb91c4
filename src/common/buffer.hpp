// The storage of arrays a kernel returns: a vector whose elements start
// unset. A result of millions of elements is written once, right after it is
// allocated; zero-filling it first only to overwrite it would be a whole
// pass. So a Buffer default-initialises its elements: every kernel writes
// each element before anything reads it (ask for a value, `Buffer<T>(n,
// T{})`, where one is needed).
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace korval {

template <class T>
struct BufferAllocator {
    using value_type = T;

    BufferAllocator() = default;
    template <class U>
    BufferAllocator(const BufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }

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
