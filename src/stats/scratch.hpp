// Float64 working storage whose elements start unset: every user writes an
// element before reading it, so large buffers are not zero-filled only to be
// overwritten (and pages never written are never touched).
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace korval {

class Scratch {
public:
    explicit Scratch(std::size_t size) : data_(std::make_unique_for_overwrite<double[]>(size)), size_(size) {}

    std::size_t size() const { return size_; }
    double& operator[](std::size_t i) { return data_[i]; }
    double operator[](std::size_t i) const { return data_[i]; }
    std::span<double> span() { return {data_.get(), size_}; }
    std::span<const double> span() const { return {data_.get(), size_}; }
    std::span<const double> first(std::size_t count) const { return span().first(count); }

private:
    std::unique_ptr<double[]> data_;
    std::size_t size_;
};

// What a thread keeps of its reused scratch after a call (see ThreadScratch).
inline constexpr std::size_t kKeptScratchBytes = std::size_t{256} << 20;

// Working storage as Scratch, taken from a buffer the calling thread keeps
// from call to call. The first write to a fresh page costs a page fault (in
// a virtual machine about as much as the pass that writes it), so a function
// whose scratch grows with its input reuses the thread's buffer, grown when a
// call needs more. A buffer larger than kKeptScratchBytes is released when
// its use ends, so a thread holds at most that much between calls. One use
// at a time per thread: a second, nested one gets a fresh buffer of its own.
class ThreadScratch {
public:
    explicit ThreadScratch(std::size_t size);
    ~ThreadScratch();
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;

    std::span<double> span() { return {data_, size_}; }

private:
    std::unique_ptr<double[]> nested_;  // the fresh buffer of a nested use
    bool reuses_kept_ = false;
    double* data_;
    std::size_t size_;
};

}  // namespace korval
