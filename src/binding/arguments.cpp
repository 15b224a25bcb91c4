#include "binding/arguments.hpp"

#include <string>

#include "binding/errors.hpp"

namespace korval::binding {
namespace {

constexpr const char* kBoolLabel = "bool";

// A keyword's parameter index, or count when no parameter has that name.
std::size_t find_parameter(const Signature& signature, PyObject* keyword) {
    for (std::size_t i = 0; i < signature.count; ++i) {
        if (signature.interned[i] == keyword) return i;
    }
    for (std::size_t i = 0; i < signature.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, signature.names[i]) == 0) return i;
    }
    return signature.count;
}

[[noreturn]] void fail_missing(const Signature& signature, const std::array<PyObject*, kMaxParameters>& slots) {
    std::size_t missing[kMaxParameters];
    std::size_t count = 0;
    for (std::size_t i = 0; i < signature.count; ++i) {
        if (slots[i] == nullptr) missing[count++] = i;
    }
    std::string names;
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) names += (count == 2) ? " and " : (k + 1 == count ? ", and " : ", ");
        names.append("'").append(signature.names[missing[k]]).append("'");
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", signature.name, count,
                 count == 1 ? "" : "s", names.c_str());
    throw PythonErrorPending{};
}

bool is_numpy_bool(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    PyRef name = PyRef::steal(PyType_GetName(type));
    if (!module || !name || !PyUnicode_Check(module.get())) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
           (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

}  // namespace

bool intern_parameter_names(Signature& signature) {
    for (std::size_t i = 0; i < signature.count; ++i) {
        if (signature.interned[i] != nullptr) continue;
        signature.interned[i] = PyUnicode_InternFromString(signature.names[i]);
        if (signature.interned[i] == nullptr) return false;
    }
    return true;
}

Arguments::Arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : signature_(signature), slots_(args) {
    const auto positional = static_cast<std::size_t>(nargs);
    if (positional > signature.count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu %s given", signature.name,
                     signature.count, positional, positional == 1 ? "was" : "were");
        throw PythonErrorPending{};
    }
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (keywords == 0 && positional == signature.count) return;

    for (std::size_t i = 0; i < positional; ++i) matched_[i] = args[i];
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        std::size_t i = find_parameter(signature, keyword);
        if (i == signature.count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.name, keyword);
            throw PythonErrorPending{};
        }
        if (matched_[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", signature.name,
                         signature.names[i]);
            throw PythonErrorPending{};
        }
        matched_[i] = args[positional + static_cast<std::size_t>(k)];
    }
    for (std::size_t i = 0; i < signature.count; ++i) {
        if (matched_[i] == nullptr) fail_missing(signature, matched_);
    }
    slots_ = matched_.data();
}

// A TypeError (exactly that type) gets the parameter's name in front of its
// text and keeps its cause; any other error passes unchanged.
void Arguments::fail_conversion(std::size_t i) {
    PyRef error = PyRef::steal(PyErr_GetRaisedException());
    if (!error) throw_pending_error();
    if (Py_TYPE(error.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(error.release());
        throw PythonErrorPending{};
    }
    PyRef text = PyRef::steal(PyObject_Str(error.get()));
    if (!text) throw PythonErrorPending{};
    PyRef prefixed = PyRef::steal(
        PyObject_CallFunction(PyExc_TypeError, "N", PyUnicode_FromFormat("argument '%s': %U", signature_.names[i],
                                                                        text.get())));
    if (!prefixed) throw PythonErrorPending{};
    PyException_SetCause(prefixed.get(), PyException_GetCause(error.get()));
    PyErr_SetRaisedException(prefixed.release());
    throw PythonErrorPending{};
}

ArrayArgument Arguments::convert(std::size_t i, ElementType type) {
    try {
        return convert_array(slots_[i], type);
    } catch (const PythonErrorPending&) {
        fail_conversion(i);
    }
}

double Arguments::float64(std::size_t i) {
    PyObject* object = slots_[i];
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    double value = PyFloat_AsDouble(object);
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
    if (!PyLong_Check(object)) {
        index = PyRef::steal(PyNumber_Index(object));
        if (!index) fail_conversion(i);
        object = index.get();
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_conversion(i);
    return value;
}

bool Arguments::boolean(std::size_t i) {
    PyObject* object = slots_[i];
    if (PyBool_Check(object)) return object == Py_True;
    if (is_numpy_bool(object)) {
        PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
        if (number == nullptr || number->nb_bool == nullptr) {
            PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion",
                         type_qualname(object).c_str());
            fail_conversion(i);
        }
        int truth = number->nb_bool(object);
        if (truth == 0 || truth == 1) return truth == 1;
        if (!PyErr_Occurred()) throw_pending_error();
        fail_conversion(i);
    }
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_qualname(object).c_str(), kBoolLabel);
    fail_conversion(i);
}

}  // namespace korval::binding
