/*
 * Computes one row's support radius by radius: filter_by_radius fills scratch.kept from the row's
 * neighbour range, and select_support turns that selection into a result. Results follow the order
 * of batch.radii.
 */
#include "support/candidate_support.hpp"

#include "support/radius_filter.hpp"

namespace korval {

Expected<std::vector<SupportResult>> candidate_support(const PointCloud& cloud, const CsrBatch& batch,
                                                       const CsrRow& row, const SupportParams& params,
                                                       SupportScratch& scratch) {
    // The row should come from check_row: a negative id would become a huge index here.
    const auto c = static_cast<std::size_t>(row.candidate);
    const double xc = cloud.x[c];
    const double yc = cloud.y[c];
    std::vector<SupportResult> results;
    results.reserve(batch.radii.size());
    for (double r : batch.radii) {
        if (!filter_by_radius(cloud, batch.neighbor_ids, row.begin, row.end, row.candidate, xc, yc, r,
                              params.exclusion_radius_m, scratch.kept))
            return kNeighborOutOfRange;
        results.push_back(select_support(scratch.kept, cloud, xc, yc, params, scratch));
    }
    return results;
}

}  // namespace korval
