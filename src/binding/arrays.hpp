// NumPy at the module boundary: array arguments in, result arrays out. This
// is the only code that includes NumPy's headers. NumPy's array API is looked
// up on the first array conversion, so importing the module does not import
// NumPy.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "binding/py_ref.hpp"
#include "common/array_view.hpp"

namespace korval::binding {

enum class ElementType { Float64, Int64, Bool };

// A converted array argument: the strong reference that keeps the array
// alive for the call, and the plain view that kernels read.
struct ArrayArgument {
    PyRef owner;
    const void* data;
    std::size_t size;
    bool contiguous;
};

// A 1-D array whose dtype is equivalent to `type`, else TypeError (thrown as
// PythonErrorPending; the caller prefixes the parameter name).
ArrayArgument convert_array(PyObject* object, ElementType type);

// New 1-D arrays that take over the kernel's buffer: writable, C-contiguous,
// freed with the array. Throw InternalFault when Python allocation fails.
PyObject* int64_array(std::vector<std::int64_t>&& values);
PyObject* bool_array(std::vector<Flag>&& values);

}  // namespace korval::binding
