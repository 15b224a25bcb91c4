// What a kernel hands back: a plain value, or a KernelError naming the Python
// exception type and a static message. Kernels never see a Python object; the
// binding layer turns a KernelError into an exception of exactly its kind.
#pragma once

#include <utility>
#include <variant>

namespace korval {

enum class ErrorKind { Value, Overflow, Type };

struct KernelError {
    ErrorKind kind;
    const char* message;  // static text, no trailing full stop
};

constexpr KernelError value_error(const char* message) { return {ErrorKind::Value, message}; }
constexpr KernelError overflow_error(const char* message) { return {ErrorKind::Overflow, message}; }

// A value of T or a KernelError. `if (!r) return r.error();` passes an error up.
template <class T>
class Expected {
public:
    Expected(T value) : state_(std::move(value)) {}
    Expected(KernelError error) : state_(error) {}

    explicit operator bool() const { return std::holds_alternative<T>(state_); }
    T& operator*() { return std::get<T>(state_); }
    const T& operator*() const { return std::get<T>(state_); }
    T* operator->() { return &std::get<T>(state_); }
    const T* operator->() const { return &std::get<T>(state_); }
    const KernelError& error() const { return std::get<KernelError>(state_); }

private:
    std::variant<T, KernelError> state_;
};

}  // namespace korval
