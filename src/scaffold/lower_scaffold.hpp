// The lowest point of every occupied square grid cell, for thinning a cloud
// to a scaffold of low points.
#pragma once

#include <cstdint>

#include "common/array_view.hpp"
#include "common/buffer.hpp"
#include "common/kernel_error.hpp"

namespace korval {

// Ids of the winners, one per occupied cell of size `cell_m` anchored at the
// smallest x and y, in row-major cell order. In each cell the first point of
// strictly lowest z wins; a NaN z wins only as its cell's first point.
Expected<Buffer<std::int64_t>> lower_scaffold(const ArrayView<std::int64_t>& ids, const ArrayView<double>& x,
                                              const ArrayView<double>& y, const ArrayView<double>& z, double cell_m);

}  // namespace korval
