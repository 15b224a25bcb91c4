// NumPy at the module boundary: array arguments in, result arrays out. This
// is the only code that includes NumPy's headers. NumPy's array API is looked
// up on the first array conversion, so importing the module does not import
// NumPy.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "binding/py_ref.hpp"
#include "common/array_view.hpp"
#include "common/buffer.hpp"

namespace korval::binding {

enum class ElementType { Float64, Int64, Bool };

// An array argument as a kernel reads it: its data, its length and whether
// NumPy flags it contiguous (with a non-null data pointer).
struct ArrayLayout {
    const void* data;
    std::size_t size;
    bool contiguous;
};

// Throws PythonErrorPending with a TypeError (the caller prefixes the
// parameter name) unless `object` is a 1-D array whose dtype is equivalent
// to `type`. Loads NumPy's array API on first use.
void check_array(PyObject* object, ElementType type);

// check_array, then the array's layout as it is at this moment.
ArrayLayout array_layout(PyObject* object, ElementType type);

// The value of a NumPy boolean scalar: an object whose type has module
// "numpy" and name "bool_" or "bool", as its type's truth slot gives it, or
// nothing for any other object. Throws PythonErrorPending when that type has
// no truth slot (a TypeError) or the slot fails (its own error).
std::optional<bool> numpy_bool_value(PyObject* object);

// Interns the names numpy_bool_value compares, once, at module
// initialisation; false with an exception set on failure.
bool intern_bool_type_names();

// New 1-D arrays that take over the kernel's buffer: writable, C-contiguous,
// freed with the array. Throw InternalFault when Python allocation fails.
PyObject* int64_array(Buffer<std::int64_t>&& values);
PyObject* bool_array(Buffer<Flag>&& values);
PyObject* float64_array(Buffer<double>&& values);

}  // namespace korval::binding
