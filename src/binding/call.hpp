// The per-call sequence shared by every entry point: match and convert the
// arguments, run the body (kernel and result building) behind a fault
// barrier, and map its outcome. Nothing thrown inside ever leaves it.
#pragma once

#include <Python.h>

#include <new>

#include "binding/arguments.hpp"
#include "binding/errors.hpp"
#include "common/internal_fault.hpp"

namespace korval::binding {

using FastCallEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// One row of the module's function table.
struct Function {
    Signature* signature;
    FastCallEntry entry;
};

template <class Body>
PyObject* run_call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   Body&& body) noexcept {
    try {
        // The views die with `arguments`, before any handler below runs.
        Arguments arguments(signature, args, nargs, kwnames);
        return body(arguments);
    } catch (const PythonErrorPending&) {
        return nullptr;
    } catch (const InternalFault& fault) {
        set_fault_error(fault.what());
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (...) {
        set_fault_error("unexpected native exception");
        return nullptr;
    }
}

}  // namespace korval::binding
