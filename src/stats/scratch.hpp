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

}  // namespace korval
