// Argument matching and conversion for the fast-call-with-keywords entry
// points. Every parameter is positional-or-keyword and required. Conversion
// runs in parameter order as the body asks for each argument; the first
// failure unwinds (PythonErrorPending) and every view taken so far is
// released with the Arguments object.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "binding/arrays.hpp"
#include "common/array_view.hpp"

namespace korval::binding {

inline constexpr std::size_t kMaxParameters = 12;

struct Signature {
    constexpr Signature(const char* function_name, std::initializer_list<const char*> parameter_names)
        : name(function_name), count(parameter_names.size()) {
        std::size_t i = 0;
        for (const char* parameter : parameter_names) names[i++] = parameter;
    }

    const char* name;
    std::array<const char*, kMaxParameters> names{};
    std::size_t count;
    // Interned parameter names, made once at module initialisation, so that a
    // keyword is usually found by pointer comparison.
    std::array<PyObject*, kMaxParameters> interned{};
};

// Interns the parameter names of `signature`; false with an exception set on failure.
bool intern_parameter_names(Signature& signature);

class Arguments {
public:
    // Matches the call's arguments to the parameters; throws PythonErrorPending
    // with the interpreter's own TypeError texts.
    Arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    ArrayView<double> float64_array(std::size_t i) { return view<double>(i, ElementType::Float64); }
    ArrayView<std::int64_t> int64_array(std::size_t i) { return view<std::int64_t>(i, ElementType::Int64); }
    ArrayView<Flag> bool_array(std::size_t i) { return view<Flag>(i, ElementType::Bool); }
    double float64(std::size_t i);
    std::int64_t int64(std::size_t i);
    std::uint64_t uint64(std::size_t i);
    bool boolean(std::size_t i);

private:
    template <class T>
    ArrayView<T> view(std::size_t i, ElementType type) {
        ArrayArgument& argument = arrays_[array_count_] = convert(i, type);
        ++array_count_;
        return ArrayView<T>(argument.data, argument.size, argument.contiguous);
    }
    ArrayArgument convert(std::size_t i, ElementType type);
    [[noreturn]] void fail_conversion(std::size_t i);

    const Signature& signature_;
    PyObject* const* slots_;  // borrowed; points into the call's vector when no copy is needed
    std::array<PyObject*, kMaxParameters> matched_{};
    std::array<ArrayArgument, kMaxParameters> arrays_{};
    std::size_t array_count_ = 0;
};

}  // namespace korval::binding
