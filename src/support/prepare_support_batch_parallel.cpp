// Everything that can fail is checked on the calling thread first, every
// neighbour id of every row included, so the jobs on the pool cannot fail
// and the result does not depend on how the pool splits the candidates.
#include "support/prepare_support.hpp"

#include <utility>

#include "common/internal_fault.hpp"
#include "common/worker_pool.hpp"
#include "support/csr_batch.hpp"
#include "support/radius_filter.hpp"

namespace korval {

Expected<std::vector<std::vector<SupportResult>>> airborne_prepare_support_multi_batch_parallel(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z, const ArrayView<Flag>& ground,
    const ArrayView<std::int64_t>& candidate_ids, const ArrayView<std::int64_t>& neighbor_ids,
    const ArrayView<std::int64_t>& offsets, const ArrayView<double>& radii, double exclusion_radius_m,
    double scaffold_cell_m, std::uint64_t min_support_points, std::uint64_t min_support_sectors) {
    auto checked = view_checked_batch(x, y, z, ground, candidate_ids, neighbor_ids, offsets, radii);
    if (!checked) return checked.error();
    const auto& [cloud, batch] = *checked;

    // Neighbour ids are checked whatever the radii hold.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto row = check_row(cloud, batch, i);
        if (!row) return row.error();
        for (std::size_t k = row->begin; k < row->end; ++k) {
            if (!cloud.contains(batch.neighbor_ids[k])) return kNeighborOutOfRange;
        }
    }

    const SupportParams params{exclusion_radius_m, scaffold_cell_m, min_support_points, min_support_sectors};
    std::vector<std::vector<SupportResult>> results(batch.size());
    // One scratch per thread, kept from range to range; each job writes only
    // its own result slot.
    std::vector<SupportScratch> scratches(pool_slots());
    parallel_for(batch.size(), [&](std::size_t slot, std::size_t begin, std::size_t end) {
        SupportScratch& scratch = scratches[slot];
        for (std::size_t i = begin; i < end; ++i) {
            auto row = check_row(cloud, batch, i);
            if (!row) throw InternalFault("batch row failed after it was validated");
            auto support = candidate_support(cloud, batch, *row, params, scratch);
            if (!support) throw InternalFault("batch row failed after it was validated");
            results[i] = std::move(*support);
        }
    });
    return results;
}

}  // namespace korval
