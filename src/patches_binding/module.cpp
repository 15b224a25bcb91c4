// korval._patches: plane fits of many patches in one call, on the kernels of
// _korval_native and the worker pool. Unlike _korval_native it releases the
// GIL while the pool fits the patches; every Python object is built on the
// calling thread, before and after.
#include <Python.h>

#include <array>
#include <string>

#include "binding/module_init.hpp"
#include "patches/patch_fits.hpp"

namespace korval::binding {

const char* const kInternalFaultName = "korval._patches.InternalFault";

namespace {

constinit Signature<Float64Array, Float64Array, Float64Array, Int64Array, Bool, UInt64> surface_patches_signature{
    "surface_robust_plane_patches", "x", "y", "z", "offsets", "asymmetric_high", "threads"};

constinit Signature<Float64Array, Float64Array, Float64Array, Int64Array, UInt64, UInt64> terrain_patches_signature{
    "uls_terrain_fit_patches", "x", "y", "z", "offsets", "max_rounds", "threads"};

constinit Signature<Float64Array, Float64Array, Float64Array, BoolArray, BoolArray, Int64Array, UInt64, Int64Array,
                    Float, Float, Float, Float, Float, UInt64>
    bands_signature{"ground_band_patches",
                    "x",
                    "y",
                    "z",
                    "seed",
                    "candidate",
                    "cell",
                    "cells",
                    "quads",
                    "step",
                    "below",
                    "above",
                    "scale_floor",
                    "least_cut_share",
                    "threads"};

constinit Signature<> threads_signature{"patch_threads"};

// (b0, b1, b2, cx, cy, rms, fitted, mask): per patch, then the mask per point.
PyObject* surface_tuple(SurfacePatchFits&& fits) {
    PatchPlanes& p = fits.planes;
    return tuple_of(std::move(p.b0), std::move(p.b1), std::move(p.b2), std::move(p.cx), std::move(p.cy),
                    std::move(p.rms), std::move(p.fitted), std::move(fits.mask));
}

// (b0, b1, b2, cx, cy, rms, fitted, kept, rounds, converged, mask)
PyObject* terrain_tuple(TerrainPatchFits&& fits) {
    PatchPlanes& p = fits.planes;
    return tuple_of(std::move(p.b0), std::move(p.b1), std::move(p.b2), std::move(p.cx), std::move(p.cy),
                    std::move(p.rms), std::move(p.fitted), std::move(fits.kept), std::move(fits.rounds),
                    std::move(fits.converged), std::move(fits.mask));
}

// (fitted, covered, ground): per patch, then per point.
PyObject* bands_tuple(GroundBands&& bands) {
    return tuple_of(std::move(bands.fitted), std::move(bands.covered), std::move(bands.ground));
}

Expected<std::uint64_t> thread_count() { return patch_threads(); }

PyObject* count_int(std::uint64_t count) { return to_python(count); }

constinit Function surface_patches_function =
    function_of<surface_robust_plane_patches, surface_patches_signature, surface_tuple, Gil::Released>();
constinit Function terrain_patches_function =
    function_of<uls_terrain_fit_patches, terrain_patches_signature, terrain_tuple, Gil::Released>();
constinit Function bands_function = function_of<ground_band_patches, bands_signature, bands_tuple, Gil::Released>();
constinit Function threads_function = function_of<thread_count, threads_signature, count_int>();

constinit std::array kFunctionTable{&surface_patches_function, &terrain_patches_function, &bands_function,
                                    &threads_function};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "korval._patches", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

ModuleStorage<kFunctionTable.size()> module_storage;

}  // namespace
}  // namespace korval::binding

PyMODINIT_FUNC PyInit__patches() {
    using namespace korval::binding;
    return initialise_module(module_definition, kFunctionTable, module_storage);
}
