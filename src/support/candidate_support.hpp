// The support of one batch candidate for every radius: the work of one row,
// shared by the sequential and the parallel batch.
#pragma once

#include <vector>

#include "common/kernel_error.hpp"
#include "support/csr_batch.hpp"
#include "support/select_support.hpp"

namespace korval {

// Radii already accepted; fails only at a neighbour id outside the cloud.
Expected<std::vector<SupportResult>> candidate_support(const PointCloud& cloud, const CsrBatch& batch,
                                                       const CsrRow& row, const SupportParams& params,
                                                       SupportScratch& scratch);

}  // namespace korval
