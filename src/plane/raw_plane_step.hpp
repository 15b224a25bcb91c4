// The re-selection step around a caller's raw plane z = c0·x + c1·y + c2,
// shared by the surface and ULS steps once their views are taken and their
// lengths agree: the length of coef, the vertical residuals, the band of the
// kept points' residuals (floor after scaling) and the new mask, which only
// points admitted by `gate` can enter.
#pragma once

#include <vector>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"
#include "plane/band.hpp"

namespace korval {

Expected<std::vector<Flag>> raw_plane_step(const Elements<double>& x, const Elements<double>& y,
                                           const Elements<double>& z, const Elements<Flag>& keep,
                                           const Elements<double>& coef, BandRule band, const Elements<Flag>& gate);

}  // namespace korval
