// Read-only views of one-dimensional array arguments as kernels see them: a
// base address, a length and the contiguity the binding layer read off the
// array (NumPy's flags: a view of fewer than two elements is contiguous
// whatever its strides). Kernels ask for the elements in their own validation
// order; a non-contiguous view is refused there.
//
// Elements are read with memcpy, so any address works: NumPy hands out
// unaligned float64 and int64 arrays (np.frombuffer with an odd offset), and a
// memcpy load compiles to a plain load where the target allows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "common/kernel_error.hpp"

namespace korval {

// One-byte booleans as NumPy stores them: 0 or 1, other bytes only from a
// reinterpreted buffer.
using Flag = std::uint8_t;

template <class T>
class Elements {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = T;

        iterator() = default;
        explicit iterator(const unsigned char* at) : at_(at) {}
        T operator*() const { return load(at_); }
        iterator& operator++() {
            at_ += sizeof(T);
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator&) const = default;

    private:
        const unsigned char* at_ = nullptr;
    };

    Elements() = default;
    Elements(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The first element's bytes, for the vector passes' unaligned loads.
    const unsigned char* bytes() const { return data_; }
    T operator[](std::size_t i) const { return load(data_ + i * sizeof(T)); }
    iterator begin() const { return iterator(data_); }
    iterator end() const { return iterator(data_ + size_ * sizeof(T)); }

private:
    static T load(const unsigned char* at) {
        T value;
        std::memcpy(&value, at, sizeof(T));
        return value;
    }

    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

inline constexpr KernelError kNotContiguous{ErrorKind::Type, "The given array is not contiguous"};

template <class T>
class ArrayView {
public:
    ArrayView(const void* data, std::size_t size, bool contiguous)
        : data_(static_cast<const unsigned char*>(data)), size_(size), contiguous_(contiguous) {}

    std::size_t size() const { return size_; }

    Expected<Elements<T>> elements() const {
        if (!contiguous_) return kNotContiguous;
        return Elements<T>(data_, size_);
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    bool contiguous_;
};

}  // namespace korval
