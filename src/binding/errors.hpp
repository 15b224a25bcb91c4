// How failures reach Python. Inside the binding layer a failed interpreter
// call throws PythonErrorPending (the exception is already set); a kernel's
// KernelError is raised as exactly its kind, and internal faults become
// InternalFault at the entry point's fault barrier (call.hpp).
#pragma once

#include <Python.h>

#include <string>

#include "common/kernel_error.hpp"

namespace korval::binding {

// The interpreter's exception is set; unwind to the entry point.
struct PythonErrorPending {};

// Raise `error` as an exception of exactly its kind, the message its only argument.
void set_python_error(const KernelError& error);

// The dotted name of the InternalFault class of the module this binding
// layer is linked into, defined by that module.
extern const char* const kInternalFaultName;

// Raise InternalFault with `text` (a generic text when empty). If the class
// itself cannot be made, the process ends with a fatal message.
void set_fault_error(const char* text);

// After an interpreter call reported failure: make sure an exception is set
// (SystemError when none is).
void ensure_error_set();

// ensure_error_set, then unwind.
[[noreturn]] void throw_pending_error();

// Raise `error` and unwind.
[[noreturn]] void throw_kernel_error(const KernelError& error);

// A Python allocation failed while a result was being built: print the
// pending error and abort the call as an internal fault.
[[noreturn]] void fail_result_allocation();

// The `__qualname__` of the object's type, for error texts.
std::string type_qualname(PyObject* object);

}  // namespace korval::binding
