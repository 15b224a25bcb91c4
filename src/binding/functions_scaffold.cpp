/*
 * Exposes the lower_scaffold kernel to Python, taking four arrays and one number and returning the
 * resulting buffer as an int64 array.
 */
#include "binding/functions.hpp"
#include "scaffold/lower_scaffold.hpp"

namespace korval::binding {
namespace {

constinit Signature<Int64Array, Float64Array, Float64Array, Float64Array, Float> lower_scaffold_signature{
    "lower_scaffold", "ids", "x", "y", "z", "cell_m"};

}  // namespace

constinit Function lower_scaffold_function = function_of<lower_scaffold, lower_scaffold_signature, int64_array>();

}  // namespace korval::binding
