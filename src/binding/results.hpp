// Building result objects from a kernel's plain values. Each builder returns
// a new reference; a failed Python allocation aborts the call as an internal
// fault after printing the pending error, and whatever was built is released.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "binding/arrays.hpp"
#include "binding/errors.hpp"
#include "binding/py_ref.hpp"
#include "common/kernel_error.hpp"

namespace korval::binding {

// The kernel's value, or its KernelError raised as a Python exception.
template <class T>
T take(Expected<T>&& result) {
    if (!result) throw_kernel_error(result.error());
    return std::move(*result);
}

inline PyObject* checked(PyObject* object) {
    if (object == nullptr) fail_result_allocation();
    return object;
}

inline PyObject* to_python(double value) { return checked(PyFloat_FromDouble(value)); }
inline PyObject* to_python(std::uint64_t count) { return checked(PyLong_FromUnsignedLongLong(count)); }
inline PyObject* to_python(Buffer<std::int64_t>&& ids) { return int64_array(std::move(ids)); }
inline PyObject* to_python(Buffer<Flag>&& mask) { return bool_array(std::move(mask)); }
inline PyObject* to_python(Buffer<double>&& values) { return float64_array(std::move(values)); }

inline PyObject* none() { return Py_NewRef(Py_None); }

// A list with one item per element, each made by `build` (a new reference).
template <class T, class Allocator, class Build>
PyObject* list_of(std::vector<T, Allocator>&& elements, Build&& build) {
    PyRef list = PyRef::steal(checked(PyList_New(static_cast<Py_ssize_t>(elements.size()))));
    for (std::size_t i = 0; i < elements.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), build(std::move(elements[i])));
    }
    return list.release();
}

// Flags whose Python form is a list of True and False, not an array.
struct FlagList {
    Buffer<Flag> flags;
};

inline PyObject* to_python(FlagList&& list) {
    return list_of(std::move(list.flags), [](Flag flag) { return Py_NewRef(flag ? Py_True : Py_False); });
}

// A tuple of the items' Python forms, built in order.
template <class... Items>
PyObject* tuple_of(Items&&... items) {
    PyRef built[] = {PyRef::steal(to_python(std::forward<Items>(items)))...};
    PyObject* tuple = checked(PyTuple_New(sizeof...(Items)));
    for (std::size_t i = 0; i < sizeof...(Items); ++i) {
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), built[i].release());
    }
    return tuple;
}

}  // namespace korval::binding
