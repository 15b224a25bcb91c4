#include "binding/functions.hpp"
#include "binding/results.hpp"
#include "plane/plane_fit.hpp"
#include "stats/robust_stats.hpp"

namespace korval::binding {
namespace {

constinit Signature robust_stats_mask_signature{"robust_stats_mask",
                                                {"residuals", "mad_floor", "lower_mult", "upper_mult"}};

PyObject* robust_stats_mask_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_call(robust_stats_mask_signature, args, nargs, kwnames, [](Arguments& a) {
        auto residuals = a.float64_array(0);
        double mad_floor = a.float64(1);
        double lower_mult = a.float64(2);
        double upper_mult = a.float64(3);
        RobustStats stats = take(robust_stats_mask(residuals, mad_floor, lower_mult, upper_mult));
        return tuple_of(stats.median, stats.mad, stats.scale, std::move(stats.mask));
    });
}

constinit Signature surface_robust_plane_experimental_signature{"surface_robust_plane_experimental",
                                                                {"x", "y", "z", "asymmetric_high"}};

PyObject* surface_robust_plane_experimental_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
    return run_call(surface_robust_plane_experimental_signature, args, nargs, kwnames, [](Arguments& a) {
        auto x = a.float64_array(0);
        auto y = a.float64_array(1);
        auto z = a.float64_array(2);
        bool asymmetric_high = a.boolean(3);
        std::optional<RobustPlaneFit> fit = take(surface_robust_plane_experimental(x, y, z, asymmetric_high));
        if (!fit) return none();
        // The selection is a list of True and False, not an array.
        PyRef items[] = {
            PyRef::steal(to_python(fit->b0)), PyRef::steal(to_python(fit->b1)), PyRef::steal(to_python(fit->b2)),
            PyRef::steal(to_python(fit->cx)), PyRef::steal(to_python(fit->cy)), PyRef::steal(to_python(fit->rms)),
            PyRef::steal(flag_list(fit->mask)),
        };
        PyObject* tuple = checked(PyTuple_New(std::size(items)));
        for (std::size_t i = 0; i < std::size(items); ++i) PyTuple_SET_ITEM(tuple, i, items[i].release());
        return tuple;
    });
}

constinit Signature surface_plane_iteration_signature{"surface_plane_iteration",
                                                      {"xx", "yy", "z", "keep", "coef", "asymmetric_high"}};

PyObject* surface_plane_iteration_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_call(surface_plane_iteration_signature, args, nargs, kwnames, [](Arguments& a) {
        auto xx = a.float64_array(0);
        auto yy = a.float64_array(1);
        auto z = a.float64_array(2);
        auto keep = a.bool_array(3);
        auto coef = a.float64_array(4);
        bool asymmetric_high = a.boolean(5);
        return to_python(take(surface_plane_iteration(xx, yy, z, keep, coef, asymmetric_high)));
    });
}

constinit Signature uls_terrain_plane_iteration_signature{"uls_terrain_plane_iteration",
                                                          {"xx", "yy", "z", "finite", "keep", "coef"}};

PyObject* uls_terrain_plane_iteration_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
    return run_call(uls_terrain_plane_iteration_signature, args, nargs, kwnames, [](Arguments& a) {
        auto xx = a.float64_array(0);
        auto yy = a.float64_array(1);
        auto z = a.float64_array(2);
        auto finite = a.bool_array(3);
        auto keep = a.bool_array(4);
        auto coef = a.float64_array(5);
        return to_python(take(uls_terrain_plane_iteration(xx, yy, z, finite, keep, coef)));
    });
}

constinit Signature tls_final_plane_iteration_signature{
    "tls_final_plane_iteration",
    {"px", "py_coord", "pz", "keep", "beta", "cx", "cy", "robust_z", "mad_floor"}};

PyObject* tls_final_plane_iteration_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_call(tls_final_plane_iteration_signature, args, nargs, kwnames, [](Arguments& a) {
        auto px = a.float64_array(0);
        auto py_coord = a.float64_array(1);
        auto pz = a.float64_array(2);
        auto keep = a.bool_array(3);
        auto beta = a.float64_array(4);
        double cx = a.float64(5);
        double cy = a.float64(6);
        double robust_z = a.float64(7);
        double mad_floor = a.float64(8);
        return to_python(take(tls_final_plane_iteration(px, py_coord, pz, keep, beta, cx, cy, robust_z, mad_floor)));
    });
}

}  // namespace

constinit Function robust_stats_mask_function{&robust_stats_mask_signature, robust_stats_mask_entry};
constinit Function surface_robust_plane_experimental_function{&surface_robust_plane_experimental_signature,
                                                              surface_robust_plane_experimental_entry};
constinit Function surface_plane_iteration_function{&surface_plane_iteration_signature,
                                                    surface_plane_iteration_entry};
constinit Function uls_terrain_plane_iteration_function{&uls_terrain_plane_iteration_signature,
                                                        uls_terrain_plane_iteration_entry};
constinit Function tls_final_plane_iteration_function{&tls_final_plane_iteration_signature,
                                                      tls_final_plane_iteration_entry};

}  // namespace korval::binding
