// A broken internal precondition (a NaN reaching the median, an empty median
// input, a Python allocation failing while a result is built). It unwinds the
// call to its entry point, which reports it as InternalFault; it is never a
// value that kernels return and never crosses the module boundary.
#pragma once

#include <exception>
#include <string>

namespace korval {

class InternalFault : public std::exception {
public:
    explicit InternalFault(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace korval
