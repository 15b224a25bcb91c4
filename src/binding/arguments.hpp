// Argument matching and conversion for the fast-call-with-keywords entry
// points. Every parameter is positional-or-keyword and required.
//
// A call converts its arguments in parameter order, then binds them: numbers
// are final once converted, while an array is only checked and held when it
// is converted, and read (data pointer, length, flags) when it is bound. The
// conversion of a later number may run Python code (`__float__`,
// `__index__`) that resizes, reshapes or re-types an array converted before
// it; binding after every conversion means a kernel only ever sees an array
// as it is when the kernel runs (call.hpp).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "binding/arrays.hpp"
#include "binding/py_ref.hpp"
#include "common/array_view.hpp"

namespace korval::binding {

// The most parameters of any function of the two modules (ground_band_patches).
inline constexpr std::size_t kMaxParameters = 14;

// A function's name and parameter names, as argument matching, keyword
// lookup and the text signature need them.
struct Parameters {
    const char* function;
    std::array<const char*, kMaxParameters> names{};
    std::size_t count = 0;
    // Interned parameter names, made once at module initialisation, so that a
    // keyword is usually found by pointer comparison.
    std::array<PyObject*, kMaxParameters> interned{};
};

// Interns the parameter names; false with an exception set on failure.
bool intern_parameter_names(Parameters& parameters);

class Arguments {
public:
    // Matches the call's arguments to the parameters; throws PythonErrorPending
    // with the interpreter's own TypeError texts.
    Arguments(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    // Conversion of argument i. Failures throw PythonErrorPending, prefixed
    // with the parameter's name when they are exactly a TypeError.
    PyRef hold_array(std::size_t i, ElementType type);
    double float64(std::size_t i);
    std::int64_t int64(std::size_t i);
    std::uint64_t uint64(std::size_t i);
    bool boolean(std::size_t i);

    // Binding of the array held for argument i: checked again and read as it
    // is now, with the same prefixed TypeError as its conversion.
    ArrayLayout read_array(std::size_t i, const PyRef& array, ElementType type);

private:
    [[noreturn]] void fail_conversion(std::size_t i);

    const Parameters& parameters_;
    PyObject* const* slots_;  // borrowed; points into the call's vector when no copy is needed
    std::array<PyObject*, kMaxParameters> matched_{};
};

// The seven parameter kinds. Each converts its argument into `Converted` and
// later binds that into `Bound`, the type its kernel parameter has.
template <class T, ElementType type>
struct ArrayKind {
    using Converted = PyRef;
    using Bound = ArrayView<T>;
    static PyRef convert(Arguments& arguments, std::size_t i) { return arguments.hold_array(i, type); }
    static ArrayView<T> bind(Arguments& arguments, std::size_t i, const PyRef& array) {
        ArrayLayout layout = arguments.read_array(i, array, type);
        return ArrayView<T>(layout.data, layout.size, layout.contiguous);
    }
};

template <class T, T (Arguments::*read)(std::size_t)>
struct NumberKind {
    using Converted = T;
    using Bound = T;
    static T convert(Arguments& arguments, std::size_t i) { return (arguments.*read)(i); }
    static T bind(Arguments&, std::size_t, T value) { return value; }
};

using Float64Array = ArrayKind<double, ElementType::Float64>;
using Int64Array = ArrayKind<std::int64_t, ElementType::Int64>;
using BoolArray = ArrayKind<Flag, ElementType::Bool>;
using Float = NumberKind<double, &Arguments::float64>;
using Int64 = NumberKind<std::int64_t, &Arguments::int64>;
using UInt64 = NumberKind<std::uint64_t, &Arguments::uint64>;
using Bool = NumberKind<bool, &Arguments::boolean>;

}  // namespace korval::binding
