#include "binding/functions.hpp"
#include "binding/results.hpp"
#include "scaffold/lower_scaffold.hpp"

namespace korval::binding {
namespace {

constinit Signature lower_scaffold_signature{"lower_scaffold", {"ids", "x", "y", "z", "cell_m"}};

PyObject* lower_scaffold_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_call(lower_scaffold_signature, args, nargs, kwnames, [](Arguments& a) {
        auto ids = a.int64_array(0);
        auto x = a.float64_array(1);
        auto y = a.float64_array(2);
        auto z = a.float64_array(3);
        double cell_m = a.float64(4);
        return to_python(take(lower_scaffold(ids, x, y, z, cell_m)));
    });
}

}  // namespace

constinit Function lower_scaffold_function{&lower_scaffold_signature, lower_scaffold_entry};

}  // namespace korval::binding
