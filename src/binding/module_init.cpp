/*
 * Builds the extension module at most once per interpreter claim and returns the same object on
 * later imports. initialise first ties the process to one interpreter, then returns the stored
 * module or has create_module fill a new one from the function table. The table's docstrings and
 * method definitions back the created functions, so they have to outlive them.
 */
#include "binding/module_init.hpp"

#include "binding/arrays.hpp"
#include "binding/errors.hpp"

namespace korval::binding {
namespace {

// For function f with parameters a and b the first line is "f(a, b)". CPython recognises the "--"
// line after it and serves the part in parentheses as `__text_signature__`.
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
        // Only a missing attribute means that the list has yet to be made; any other error is
        // passed on.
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

bool add_function(const ModuleTable& table, PyObject* module, PyObject* module_name, std::size_t i) {
    Parameters& parameters = *table.functions[i]->parameters;
    if (!intern_parameter_names(parameters)) return false;
    table.docstrings[i] = text_signature(parameters);
    // CPython keeps the pointer to this definition and its doc text rather than copying them, so
    // both live in the table. The docstring must be in place before its c_str() is taken and must
    // not change afterwards.
    table.methods[i] = PyMethodDef{
        parameters.function,
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(table.functions[i]->entry)),
        METH_FASTCALL | METH_KEYWORDS,
        table.docstrings[i].c_str(),
    };
    PyRef function = PyRef::steal(PyCMethod_New(&table.methods[i], module, module_name, nullptr));
    if (!function) return false;
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
        return false;
    }
    return append_to_all(module, name.get()) && PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

PyObject* create_module(const ModuleTable& table) {
    // Done before any function exists, because numpy_bool_value uses these names as soon as a
    // function converts a boolean.
    if (!intern_bool_type_names()) return nullptr;
    PyRef module = PyRef::steal(PyModule_Create2(table.definition, 1013));
    if (!module) return nullptr;
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module.get()));
    if (!module_name) return nullptr;
    for (std::size_t i = 0; i < table.functions.size(); ++i) {
        if (!add_function(table, module.get(), module_name.get(), i)) return nullptr;
    }
    return module.release();
}

PyObject* initialise(const ModuleTable& table) {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) {
        ensure_error_set();
        return nullptr;
    }
    ModuleSlot& slot = *table.slot;
    std::int64_t expected = -1;
    // The first import swaps -1 for its id. A later import from interpreter 0 finds 0 in
    // `expected` and goes on; one from interpreter 1 also finds 0, which differs from its id, and
    // is refused. Real ids are not negative, so -1 cannot clash. The claim survives a failed
    // creation, and the same interpreter may try again.
    if (!slot.interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_Format(PyExc_ImportError,
                     "%s does not support loading in sub-interpreters: it was first imported by another "
                     "interpreter of this process",
                     table.definition->m_name);
        return nullptr;
    }
    if (PyObject* existing = slot.module.load()) return Py_NewRef(existing);

    PyObject* created = create_module(table);
    if (created == nullptr) return nullptr;
    // Only one object is ever stored: a racing initialisation keeps the first.
    PyObject* stored = nullptr;
    // On failure the exchange loads the winner into `stored`; this module is dropped and the
    // caller gets the winner.
    if (!slot.module.compare_exchange_strong(stored, created)) {
        Py_DECREF(created);
        return Py_NewRef(stored);
    }
    // The slot keeps the reference from creation, so the caller needs one of its own.
    return Py_NewRef(created);
}

}  // namespace

// The caller is the interpreter's C code, which no C++ exception may enter; a failed string
// allocation, for example, ends here as InternalFault.
PyObject* initialise_module(const ModuleTable& table) noexcept {
    try {
        return initialise(table);
    } catch (...) {
        set_fault_error("module initialisation failed");
        return nullptr;
    }
}

}  // namespace korval::binding
