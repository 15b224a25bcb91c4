// The batch input in compressed sparse rows: candidate i owns
// neighbor_ids[offsets[i] .. offsets[i+1]). The checks here are shared by the
// sequential and the parallel batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"
#include "support/point_cloud.hpp"
#include "support/select_support.hpp"

namespace korval {

struct CsrBatch {
    Elements<std::int64_t> candidate_ids;
    Elements<std::int64_t> neighbor_ids;
    Elements<std::int64_t> offsets;
    Elements<double> radii;

    std::size_t size() const { return candidate_ids.size(); }
};

struct CsrRow {
    std::int64_t candidate;
    std::size_t begin;
    std::size_t end;
};

// The point cloud and the batch of one call, checked: the elements of x, y,
// z, ground, candidate_ids, neighbor_ids, offsets and radii in that order,
// then the point array lengths, the offsets' length, first and last entry,
// and every radius; the first failure.
struct CheckedBatch {
    PointCloud cloud;
    CsrBatch batch;
};

Expected<CheckedBatch> view_checked_batch(const ArrayView<double>& x, const ArrayView<double>& y,
                                          const ArrayView<double>& z, const ArrayView<Flag>& ground,
                                          const ArrayView<std::int64_t>& candidate_ids,
                                          const ArrayView<std::int64_t>& neighbor_ids,
                                          const ArrayView<std::int64_t>& offsets, const ArrayView<double>& radii);

// Candidate i's id, then its row bounds, of a checked batch.
Expected<CsrRow> check_row(const PointCloud& cloud, const CsrBatch& batch, std::size_t i);

// The support of one checked row for every radius, the radii already
// accepted: the work of one candidate. Fails only at a neighbour id outside
// the cloud.
Expected<std::vector<SupportResult>> candidate_support(const PointCloud& cloud, const CsrBatch& batch,
                                                       const CsrRow& row, const SupportParams& params,
                                                       SupportScratch& scratch);

}  // namespace korval
