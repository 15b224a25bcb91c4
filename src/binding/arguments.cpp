/*
 * Matches one call's argument vector to the parameter names, then converts single arguments on
 * request. The constructor does all the matching and returns only when each index below the
 * parameter count has a value, so the converters read their slot without a null check. A
 * conversion that leaves a Python error pending goes through fail_conversion, which puts the
 * parameter's name on plain TypeErrors before unwinding.
 */
#include "binding/arguments.hpp"

#include <optional>
#include <string>

#include "binding/errors.hpp"

namespace korval::binding {
namespace {

constexpr const char* kBoolLabel = "bool";

// A keyword's parameter index, or count when no parameter has that name.
std::size_t find_parameter(const Parameters& parameters, PyObject* keyword) {
    // Pointers are compared for all names before any text is, so an interned keyword never pays
    // for a string comparison. The second loop catches equal strings that are different objects,
    // such as names built at run time and passed through `**`.
    for (std::size_t i = 0; i < parameters.count; ++i) {
        if (parameters.interned[i] == keyword) return i;
    }
    for (std::size_t i = 0; i < parameters.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, parameters.names[i]) == 0) return i;
    }
    return parameters.count;
}

[[noreturn]] void fail_missing(const Parameters& parameters, const std::array<PyObject*, kMaxParameters>& slots) {
    std::size_t missing[kMaxParameters];
    std::size_t count = 0;
    for (std::size_t i = 0; i < parameters.count; ++i) {
        if (slots[i] == nullptr) missing[count++] = i;
    }
    std::string names;
    for (std::size_t k = 0; k < count; ++k) {
        // Two names give "'a' and 'b'". With three, k=1 adds ", " and k=2 adds ", and ", giving
        // "'a', 'b', and 'c'".
        if (k > 0) names += (count == 2) ? " and " : (k + 1 == count ? ", and " : ", ");
        names.append("'").append(parameters.names[missing[k]]).append("'");
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", parameters.function, count,
                 count == 1 ? "" : "s", names.c_str());
    throw PythonErrorPending{};
}

}  // namespace

bool intern_parameter_names(Parameters& parameters) {
    for (std::size_t i = 0; i < parameters.count; ++i) {
        // Names already interned are skipped, so a run that failed halfway can be repeated without
        // taking a second reference.
        if (parameters.interned[i] != nullptr) continue;
        parameters.interned[i] = PyUnicode_InternFromString(parameters.names[i]);
        if (parameters.interned[i] == nullptr) return false;
    }
    return true;
}

Arguments::Arguments(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : parameters_(parameters), slots_(args) {
    const auto positional = static_cast<std::size_t>(nargs);
    // Must come before the copy into matched_, which has room for kMaxParameters entries only.
    if (positional > parameters.count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu %s given", parameters.function,
                     parameters.count, positional, positional == 1 ? "was" : "were");
        throw PythonErrorPending{};
    }
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // A full positional call needs no reordering, so slots_ stays on the caller's vector and
    // matched_ stays unused.
    if (keywords == 0 && positional == parameters.count) return;

    for (std::size_t i = 0; i < positional; ++i) matched_[i] = args[i];
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        std::size_t i = find_parameter(parameters, keyword);
        if (i == parameters.count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", parameters.function, keyword);
            throw PythonErrorPending{};
        }
        // Catches a parameter given by position and again by keyword: in f(1, a=2) with `a` first,
        // slot 0 is already filled.
        if (matched_[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", parameters.function,
                         parameters.names[i]);
            throw PythonErrorPending{};
        }
        // Keyword values follow the positional ones in the vector, in kwnames order: with 2
        // positional values, keyword k=1 has its value in args[3].
        matched_[i] = args[positional + static_cast<std::size_t>(k)];
    }
    for (std::size_t i = 0; i < parameters.count; ++i) {
        if (matched_[i] == nullptr) fail_missing(parameters, matched_);
    }
    // From here slots_ points into this object itself, so a copied or moved Arguments would read
    // the wrong storage.
    slots_ = matched_.data();
}

// A TypeError (exactly that type) gets the parameter's name in front of its
// text and keeps its cause; any other error passes unchanged.
void Arguments::fail_conversion(std::size_t i) {
    // Taking the exception also clears the indicator, so the str() call below runs with no error
    // pending.
    PyRef error = PyRef::steal(PyErr_GetRaisedException());
    if (!error) throw_pending_error();
    if (Py_TYPE(error.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(error.release());
        throw PythonErrorPending{};
    }
    PyRef text = PyRef::steal(PyObject_Str(error.get()));
    if (!text) throw PythonErrorPending{};
    // "N" hands the new string's reference to the call. If formatting failed, the null makes the
    // call fail too.
    PyRef prefixed = PyRef::steal(PyObject_CallFunction(
        PyExc_TypeError, "N", PyUnicode_FromFormat("argument '%s': %U", parameters_.names[i], text.get())));
    if (!prefixed) throw PythonErrorPending{};
    PyException_SetCause(prefixed.get(), PyException_GetCause(error.get()));
    PyErr_SetRaisedException(prefixed.release());
    throw PythonErrorPending{};
}

// Only PythonErrorPending is caught: an InternalFault from loading NumPy passes through to the
// entry point's barrier.
PyRef Arguments::hold_array(std::size_t i, ElementType type) {
    try {
        check_array(slots_[i], type);
    } catch (const PythonErrorPending&) {
        fail_conversion(i);
    }
    return PyRef::borrow(slots_[i]);
}

ArrayLayout Arguments::read_array(std::size_t i, const PyRef& array, ElementType type) {
    try {
        return array_layout(array.get(), type);
    } catch (const PythonErrorPending&) {
        fail_conversion(i);
    }
}

double Arguments::float64(std::size_t i) {
    PyObject* object = slots_[i];
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    double value = PyFloat_AsDouble(object);
    // -1.0 is both a valid value and the error marker; only a pending exception tells them apart.
    if (value == -1.0 && PyErr_Occurred()) fail_conversion(i);
    return value;
}

std::int64_t Arguments::int64(std::size_t i) {
    long long value = PyLong_AsLongLong(slots_[i]);
    if (value == -1 && PyErr_Occurred()) fail_conversion(i);
    return value;
}

std::uint64_t Arguments::uint64(std::size_t i) {
    PyObject* object = slots_[i];
    PyRef index;
    // PyLong_AsUnsignedLongLong does not try `__index__` itself, unlike the signed conversion.
    // `index` keeps the resulting int alive until it has been read. Negative or too large values
    // raise OverflowError, which gets no prefix.
    if (!PyLong_Check(object)) {
        index = PyRef::steal(PyNumber_Index(object));
        if (!index) fail_conversion(i);
        object = index.get();
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_conversion(i);
    return value;
}

// Accepts Python and NumPy booleans only. An int 1 is refused with "argument 'x': 'int' object
// cannot be converted to 'bool'".
bool Arguments::boolean(std::size_t i) {
    PyObject* object = slots_[i];
    if (PyBool_Check(object)) return object == Py_True;
    try {
        if (std::optional<bool> value = numpy_bool_value(object)) return *value;
    } catch (const PythonErrorPending&) {
        fail_conversion(i);
    }
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_qualname(object).c_str(), kBoolLabel);
    fail_conversion(i);
}

}  // namespace korval::binding
