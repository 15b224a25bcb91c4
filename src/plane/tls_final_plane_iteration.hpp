// The final re-selection pass of a TLS plane fit: perpendicular distances to
// the caller's centred plane, a band of `robust_z` scales around the kept
// points' median distance, MAD floored before scaling. Any point inside the
// band is kept, whether it was kept before or not.
#pragma once

#include <vector>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"

namespace korval {

Expected<std::vector<Flag>> tls_final_plane_iteration(const ArrayView<double>& px, const ArrayView<double>& py_coord,
                                                      const ArrayView<double>& pz, const ArrayView<Flag>& keep,
                                                      const ArrayView<double>& beta, double cx, double cy,
                                                      double robust_z, double mad_floor);

}  // namespace korval
