// The per-call sequence shared by every entry point, behind a fault barrier:
//   1. match the arguments and convert them in parameter order (an array is
//      checked and held, a number read);
//   2. bind: read every held array's data, length and flags as it is now,
//      checking its dimension count and dtype again;
//   3. run the kernel on the bound values and build the result.
// Conversion may run Python code (`__float__`, `__index__`) that changes an
// array converted earlier; no Python code runs from step 2 until the kernel
// returns (the GIL is held and kernels call no Python), so a kernel only
// reads memory its arrays own while it runs. Nothing thrown inside ever
// leaves the barrier.
//
// A function may run its kernel with the GIL released (Gil::Released): the
// kernel touches no Python object, and the arguments stay referenced, so no
// array is freed under it; other Python threads run meanwhile.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/errors.hpp"
#include "binding/results.hpp"
#include "common/internal_fault.hpp"

namespace korval::binding {

template <class Kind>
using ParameterName = const char*;

// A function's name and one parameter name per kind, in parameter order: a
// name list of another length does not compile.
template <class... Kinds>
struct Signature {
    static_assert(sizeof...(Kinds) <= kMaxParameters);
    constexpr Signature(const char* function, ParameterName<Kinds>... names)
        : parameters{function, {names...}, sizeof...(Kinds)} {}

    Parameters parameters;
};

using FastCallEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// One row of the module's function table.
struct Function {
    Parameters* parameters;
    FastCallEntry entry;
};

template <class Kernel>
struct KernelParameters;
template <class Result, class... Parameter>
struct KernelParameters<Result (*)(Parameter...)> {
    using type = std::tuple<std::remove_cvref_t<Parameter>...>;
};

enum class Gil { Held, Released };

// Releases the GIL for its lifetime, taking it back on every path.
class GilReleased {
public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    ~GilReleased() { PyEval_RestoreThread(state_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* state_;
};

template <auto kernel, auto build, Gil gil, class... Kinds>
PyObject* run_call(const Signature<Kinds...>& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    static_assert(
        std::is_same_v<typename KernelParameters<decltype(kernel)>::type, std::tuple<typename Kinds::Bound...>>,
        "the kernel's parameters differ from the signature's kinds");
    try {
        // The held arrays die with `converted`, before any handler below runs.
        Arguments arguments(signature.parameters, args, nargs, kwnames);
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            // A braced list is evaluated left to right: parameter order.
            std::tuple<typename Kinds::Converted...> converted{Kinds::convert(arguments, I)...};
            std::tuple<typename Kinds::Bound...> bound{Kinds::bind(arguments, I, std::get<I>(converted))...};
            const auto run_kernel = [&] {
                if constexpr (gil == Gil::Released) {
                    GilReleased released;
                    return std::apply(kernel, bound);
                } else {
                    return std::apply(kernel, bound);
                }
            };
            return build(take(run_kernel()));
        }(std::index_sequence_for<Kinds...>{});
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

// The entry point of `kernel` called with the arguments of `signature`, its
// result turned into Python objects by `build`.
template <auto kernel, auto& signature, auto build, Gil gil>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return run_call<kernel, build, gil>(signature, args, nargs, kwnames);
}

template <auto kernel, auto& signature, auto build, Gil gil = Gil::Held>
constexpr Function function_of() {
    return Function{&signature.parameters, entry<kernel, signature, build, gil>};
}

}  // namespace korval::binding
