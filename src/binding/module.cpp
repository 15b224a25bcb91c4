// Module initialisation: one module object per process, the functions added
// in table order, `__all__` in the same order. Single-phase initialisation:
// the module keeps no per-interpreter state, and a second interpreter is
// refused rather than handed objects of the first.
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "binding/arrays.hpp"
#include "binding/errors.hpp"
#include "binding/functions.hpp"

namespace korval::binding {
namespace {

// Registration order: the order of the module's attributes and of `__all__`.
constinit std::array kFunctionTable{
    &lower_scaffold_function,
    &robust_stats_mask_function,
    &surface_robust_plane_experimental_function,
    &surface_plane_iteration_function,
    &uls_terrain_plane_iteration_function,
    &tls_final_plane_iteration_function,
    &airborne_prepare_support_function,
    &airborne_prepare_support_multi_function,
    &airborne_prepare_support_multi_cached_function,
    &airborne_prepare_support_multi_batch_function,
    &airborne_prepare_support_multi_batch_parallel_function,
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_korval_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Method definitions and their docstrings (the text signature) live for the
// process: the function objects point at them.
std::array<PyMethodDef, kFunctionTable.size()> method_definitions{};
std::array<std::string, kFunctionTable.size()> docstrings;

struct ModuleSlot {
    std::atomic<std::int64_t> interpreter_id{-1};
    std::atomic<PyObject*> module{nullptr};  // a strong reference, never released
};
ModuleSlot module_slot;

std::string text_signature(const Parameters& parameters) {
    std::string text = std::string(parameters.function) + "(";
    for (std::size_t i = 0; i < parameters.count; ++i) {
        if (i > 0) text += ", ";
        text += parameters.names[i];
    }
    return text + ")\n--\n\n";
}

// Appends `name` to the module's `__all__`, creating the list on first use.
bool append_to_all(PyObject* module, PyObject* name) {
    PyRef all_list = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all_list) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all_list = PyRef::steal(PyList_New(0));
        if (!all_list || PyObject_SetAttrString(module, "__all__", all_list.get()) < 0) return false;
    }
    if (PyList_Append(all_list.get(), name) < 0) {
        PyErr_Clear();
        set_fault_error("could not append __name__ to __all__");
        return false;
    }
    return true;
}

bool add_function(PyObject* module, PyObject* module_name, std::size_t i) {
    Parameters& parameters = *kFunctionTable[i]->parameters;
    if (!intern_parameter_names(parameters)) return false;
    docstrings[i] = text_signature(parameters);
    method_definitions[i] = PyMethodDef{
        parameters.function,
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kFunctionTable[i]->entry)),
        METH_FASTCALL | METH_KEYWORDS,
        docstrings[i].c_str(),
    };
    PyRef function = PyRef::steal(PyCMethod_New(&method_definitions[i], module, module_name, nullptr));
    if (!function) return false;
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
        return false;
    }
    return append_to_all(module, name.get()) && PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

PyObject* create_module() {
    if (!intern_bool_type_names()) return nullptr;
    PyRef module = PyRef::steal(PyModule_Create2(&module_definition, 1013));
    if (!module) return nullptr;
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module.get()));
    if (!module_name) return nullptr;
    for (std::size_t i = 0; i < kFunctionTable.size(); ++i) {
        if (!add_function(module.get(), module_name.get(), i)) return nullptr;
    }
    return module.release();
}

PyObject* initialise() {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) {
        ensure_error_set();
        return nullptr;
    }
    std::int64_t expected = -1;
    if (!module_slot.interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "_korval_native does not support loading in sub-interpreters: it was first imported "
                        "by another interpreter of this process");
        return nullptr;
    }
    if (PyObject* existing = module_slot.module.load()) return Py_NewRef(existing);

    PyObject* created = create_module();
    if (created == nullptr) return nullptr;
    // Only one object is ever stored: a racing initialisation keeps the first.
    PyObject* stored = nullptr;
    if (!module_slot.module.compare_exchange_strong(stored, created)) {
        Py_DECREF(created);
        return Py_NewRef(stored);
    }
    return Py_NewRef(created);
}

}  // namespace
}  // namespace korval::binding

PyMODINIT_FUNC PyInit__korval_native() {
    try {
        return korval::binding::initialise();
    } catch (...) {
        korval::binding::set_fault_error("module initialisation failed");
        return nullptr;
    }
}
