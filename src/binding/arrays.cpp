#include "binding/arrays.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cstring>
#include <string>
#include <utility>

#include "binding/errors.hpp"
#include "common/internal_fault.hpp"

// This module only reads its array arguments for the length of one call, with
// the GIL held throughout, so it takes no part in any cross-extension borrow
// registry: a strong reference is all a view needs.

namespace korval::binding {
namespace {

constexpr const char* kArrayLabel = "one-dimensional numpy.ndarray of the required dtype";

// The descriptors of the three element types, indexed by ElementType.
// Builtin descriptors are process-lifetime singletons: one reference each.
// NPY_INT64 is the type np.int64 names (NPY_LONG where long has 64 bits): an
// argument then matches by pointer, without NumPy's slower equivalence test
// (a cast lookup).
PyArray_Descr* descriptors[3] = {};

// NumPy's array API, loaded on the first array conversion; a NumPy that cannot
// be imported is reported as an internal fault naming the capsule.
void require_numpy() {
    static bool loaded = false;
    if (loaded) return;
    if (_import_array() < 0) {
        std::string text = "Failed to access NumPy array API capsule";
        PyRef error = PyRef::steal(PyErr_GetRaisedException());
        if (error) {
            PyRef reason = PyRef::steal(PyObject_Str(error.get()));
            const char* utf8 = reason ? PyUnicode_AsUTF8(reason.get()) : nullptr;
            if (utf8 != nullptr) text.append(": ").append(utf8);
            PyErr_Clear();
        }
        throw InternalFault(std::move(text));
    }
    descriptors[static_cast<int>(ElementType::Float64)] = PyArray_DescrFromType(NPY_DOUBLE);
    descriptors[static_cast<int>(ElementType::Int64)] = PyArray_DescrFromType(NPY_INT64);
    descriptors[static_cast<int>(ElementType::Bool)] = PyArray_DescrFromType(NPY_BOOL);
    loaded = true;
}

[[noreturn]] void refuse_array(PyObject* object) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_qualname(object).c_str(),
                 kArrayLabel);
    throw PythonErrorPending{};
}

// The buffer moves into a capsule that becomes the array's base object, so
// the array owns the kernel's buffer without a copy.
template <class T>
PyObject* array_over(Buffer<T>&& values, int type_number) {
    require_numpy();
    npy_intp length = static_cast<npy_intp>(values.size());
    PyArray_Descr* descr = PyArray_DescrFromType(type_number);
    if (descr == nullptr) fail_result_allocation();
    if (values.empty()) {
        PyObject* empty = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &length, nullptr, nullptr, 0, nullptr);
        if (empty == nullptr) fail_result_allocation();
        return empty;
    }
    auto* storage = new Buffer<T>(std::move(values));
    PyRef owner = PyRef::steal(PyCapsule_New(storage, nullptr, [](PyObject* capsule) {
        delete static_cast<Buffer<T>*>(PyCapsule_GetPointer(capsule, nullptr));
    }));
    if (!owner) {
        delete storage;
        Py_DECREF(descr);
        fail_result_allocation();
    }
    PyRef array = PyRef::steal(
        PyArray_NewFromDescr(&PyArray_Type, descr, 1, &length, nullptr, storage->data(), NPY_ARRAY_CARRAY, nullptr));
    if (!array) fail_result_allocation();
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
        fail_result_allocation();
    }
    return array.release();
}

}  // namespace

bool is_vector_of(PyObject* object, ElementType type) {
    if (!PyArray_Check(object)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    PyArray_Descr* expected = descriptors[static_cast<int>(type)];
    return PyArray_NDIM(array) == 1 &&
           (PyArray_DESCR(array) == expected || PyArray_EquivTypes(PyArray_DESCR(array), expected));
}

void check_array(PyObject* object, ElementType type) {
    require_numpy();
    if (!is_vector_of(object, type)) refuse_array(object);
}

// The array API was loaded when this array was converted.
ArrayLayout array_layout(PyObject* object, ElementType type) {
    if (!is_vector_of(object, type)) refuse_array(object);
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const void* data = PyArray_DATA(array);
    bool contiguous = (PyArray_FLAGS(array) & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0;
    return ArrayLayout{data, static_cast<std::size_t>(PyArray_DIM(array, 0)), contiguous && data != nullptr};
}

namespace {

// The names NumPy's boolean scalar type goes by: numpy.bool (NumPy 2) or
// numpy.bool_ (NumPy 1), and the key of a class's module in its dictionary.
struct BoolTypeNames {
    PyObject* module_key = nullptr;
    PyObject* numpy = nullptr;
    PyObject* name_bool_ = nullptr;
    PyObject* name_bool = nullptr;
};
BoolTypeNames bool_type_names;

// By pointer first: class bodies and identifiers use interned strings.
bool text_is(PyObject* text, PyObject* interned, const char* ascii) {
    return text == interned || (PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, ascii) == 0);
}

// Whether `type` has module "numpy" and name "bool_" or "bool", read where
// type.__module__ and type.__name__ read them, so that no Python code runs: a
// heap type's name slot and the "__module__" entry of its dictionary, a
// static type's dotted tp_name (module before the last dot, name after it).
bool has_numpy_bool_name(PyTypeObject* type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return std::strcmp(type->tp_name, "numpy.bool") == 0 || std::strcmp(type->tp_name, "numpy.bool_") == 0;
    }
    PyObject* name = reinterpret_cast<PyHeapTypeObject*>(type)->ht_name;
    if (!text_is(name, bool_type_names.name_bool_, "bool_") && !text_is(name, bool_type_names.name_bool, "bool"))
        return false;
    PyObject* module = PyDict_GetItemWithError(type->tp_dict, bool_type_names.module_key);  // borrowed
    if (module == nullptr) {
        if (PyErr_Occurred()) throw PythonErrorPending{};
        return false;
    }
    return text_is(module, bool_type_names.numpy, "numpy");
}

}  // namespace

bool intern_bool_type_names() {
    for (auto [slot, text] :
         {std::pair{&bool_type_names.module_key, "__module__"}, std::pair{&bool_type_names.numpy, "numpy"},
          std::pair{&bool_type_names.name_bool_, "bool_"}, std::pair{&bool_type_names.name_bool, "bool"}}) {
        if (*slot == nullptr) *slot = PyUnicode_InternFromString(text);
        if (*slot == nullptr) return false;
    }
    return true;
}

// numpy.bool_ itself by its type object, its value read in place; any other
// type by its module and name, its truth slot deciding.
std::optional<bool> numpy_bool_value(PyObject* object) {
    require_numpy();
    if (Py_IS_TYPE(object, &PyBoolArrType_Type)) return PyArrayScalar_VAL(object, Bool) != 0;
    PyTypeObject* type = Py_TYPE(object);
    if (!has_numpy_bool_name(type)) return std::nullopt;
    if (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) {
        PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion",
                     type_qualname(object).c_str());
        throw PythonErrorPending{};
    }
    int truth = type->tp_as_number->nb_bool(object);
    if (truth != 0 && truth != 1) throw_pending_error();
    return truth == 1;
}

PyObject* int64_array(Buffer<std::int64_t>&& values) { return array_over(std::move(values), NPY_INT64); }

PyObject* bool_array(Buffer<Flag>&& values) { return array_over(std::move(values), NPY_BOOL); }

PyObject* float64_array(Buffer<double>&& values) { return array_over(std::move(values), NPY_DOUBLE); }

}  // namespace korval::binding
