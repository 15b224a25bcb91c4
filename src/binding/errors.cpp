/*
 * Turns native failures into Python exceptions and unwinds to the entry point. There are two
 * routes: PythonErrorPending travels with the interpreter's exception already set, while
 * InternalFault carries its own text and becomes a Python exception only when a barrier calls
 * set_fault_error.
 */
#include "binding/errors.hpp"

#include "binding/py_ref.hpp"
#include "common/internal_fault.hpp"

namespace korval::binding {
namespace {

constexpr const char* kInternalFaultDoc =
    "Raised when native code called from Python fails unexpectedly.\n\n"
    "Like SystemExit it derives from BaseException, not Exception, so that it "
    "normally propagates to the top and ends the interpreter.";

// Created once, under the GIL, on first use; never destroyed.
PyObject* internal_fault_type() {
    static PyObject* type = nullptr;
    // A failed creation leaves the pointer null, so the next fault tries again.
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(kInternalFaultName, kInternalFaultDoc, PyExc_BaseException, nullptr);
    }
    return type;
}

PyObject* exception_type(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Value: return PyExc_ValueError;
        case ErrorKind::Overflow: return PyExc_OverflowError;
        case ErrorKind::Type: return PyExc_TypeError;
    }
    // Reached only by a value outside the enumerators.
    return PyExc_SystemError;
}

}  // namespace

void set_python_error(const KernelError& error) { PyErr_SetString(exception_type(error.kind), error.message); }

void set_fault_error(const char* text) {
    PyObject* type = internal_fault_type();
    if (type == nullptr) Py_FatalError("InternalFault could not be created while reporting a fault");
    PyErr_SetString(type, (text != nullptr && *text != '\0') ? text : "internal fault in native code");
}

void ensure_error_set() {
    // An exception that is already pending is kept; only a failure reported without one gets the
    // SystemError.
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
}

void throw_pending_error() {
    ensure_error_set();
    throw PythonErrorPending{};
}

void throw_kernel_error(const KernelError& error) {
    set_python_error(error);
    throw PythonErrorPending{};
}

void fail_result_allocation() {
    // Printing also clears the pending error, whose details would otherwise be lost: the
    // InternalFault carries just a fixed text.
    PyErr_Print();
    throw InternalFault("Python API call failed");
}

std::string type_qualname(PyObject* object) {
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    if (name == nullptr) {
        // The lookup's own error is dropped, because callers are about to raise another. Call this
        // with no exception pending, since the clear would discard it.
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    // The characters belong to `qualname`; the returned string copies them before that reference
    // is released.
    return name;
}

}  // namespace korval::binding
