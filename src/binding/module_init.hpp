// Initialisation of an extension module built on this binding layer: one
// module object per process, its functions added in table order, `__all__`
// in the same order. Single-phase initialisation: a module keeps no
// per-interpreter state, and a second interpreter is refused rather than
// handed objects of the first.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "binding/call.hpp"

namespace korval::binding {

// Where a module's object is kept once made, with the interpreter that made it.
struct ModuleSlot {
    std::atomic<std::int64_t> interpreter_id{-1};
    std::atomic<PyObject*> module{nullptr};  // a strong reference, never released
};

// Everything initialisation needs of one module. The method definitions and
// docstrings (one per function) live for the process: the function objects
// point at them.
struct ModuleTable {
    PyModuleDef* definition;
    std::span<Function* const> functions;
    std::span<PyMethodDef> methods;
    std::span<std::string> docstrings;
    ModuleSlot* slot;
};

// The module object (a new reference), made on the first call; nullptr with
// an exception set on failure.
PyObject* initialise_module(const ModuleTable& table) noexcept;

// The process-lifetime storage of a module of N functions.
template <std::size_t N>
struct ModuleStorage {
    std::array<PyMethodDef, N> methods{};
    std::array<std::string, N> docstrings;
    ModuleSlot slot;
};

template <std::size_t N>
PyObject* initialise_module(PyModuleDef& definition, const std::array<Function*, N>& functions,
                            ModuleStorage<N>& storage) noexcept {
    return initialise_module(ModuleTable{&definition, functions, storage.methods, storage.docstrings, &storage.slot});
}

}  // namespace korval::binding
