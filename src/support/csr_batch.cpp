/*
 * Validates a CSR batch in two stages and computes the support of its rows. view_checked_batch
 * checks what can be judged once for the whole call, check_row then checks one candidate's id and
 * bounds, and candidate_support uses the resulting CsrRow without checking it again.
 */
#include "support/csr_batch.hpp"

#include "common/view_elements.hpp"
#include "support/radius_filter.hpp"

namespace korval {

Expected<CheckedBatch> view_checked_batch(const ArrayView<double>& x, const ArrayView<double>& y,
                                          const ArrayView<double>& z, const ArrayView<Flag>& ground,
                                          const ArrayView<std::int64_t>& candidate_ids,
                                          const ArrayView<std::int64_t>& neighbor_ids,
                                          const ArrayView<std::int64_t>& offsets, const ArrayView<double>& radii) {
    auto viewed = view_elements(x, y, z, ground, candidate_ids, neighbor_ids, offsets, radii);
    if (!viewed) return viewed.error();
    const auto& [xs, ys, zs, gs, candidates, neighbors, bounds, rs] = *viewed;
    const PointCloud cloud{xs, ys, zs, gs};
    const CsrBatch batch{candidates, neighbors, bounds, rs};

    if (!cloud.lengths_agree()) return kLengthMismatch;
    // This also guarantees that offsets[0] and offsets[batch.size()] exist: a batch without
    // candidates needs offsets of exactly {0} and, by the check of the final entry, no neighbours.
    if (batch.offsets.size() != batch.size() + 1)
        return value_error("offsets length must equal candidate_ids length + 1");
    if (batch.offsets[0] != 0) return value_error("offsets must start at zero");
    const std::int64_t last = batch.offsets[batch.size()];
    // The sign is tested first because -1 cast to unsigned would be 2^64 - 1.
    if (last < 0 || static_cast<std::uint64_t>(last) != batch.neighbor_ids.size())
        return value_error("final offset must equal neighbor_ids length");
    for (double r : batch.radii) {
        if (!radius_accepted(r)) return kBadRadius;
    }
    return CheckedBatch{cloud, batch};
}

// Interior offsets are judged only here. For example {0, 5, 3} with three neighbours passes the
// batch checks, yet row 0 fails for ending at 5 and row 1 for ending before it starts. Needs i <
// batch.size().
Expected<CsrRow> check_row(const PointCloud& cloud, const CsrBatch& batch, std::size_t i) {
    const std::int64_t candidate = batch.candidate_ids[i];
    if (!cloud.contains(candidate)) return kPointIdOutOfRange;
    const std::int64_t start = batch.offsets[i];
    const std::int64_t end = batch.offsets[i + 1];
    if (start < 0 || end < start) return value_error("invalid CSR offsets");
    // As start <= end here, this bounds both.
    if (static_cast<std::uint64_t>(end) > batch.neighbor_ids.size())
        return value_error("CSR offset exceeds neighbor_ids length");
    return CsrRow{candidate, static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

Expected<std::vector<SupportResult>> candidate_support(const PointCloud& cloud, const CsrBatch& batch,
                                                       const CsrRow& row, const SupportParams& params,
                                                       SupportScratch& scratch) {
    const auto c = static_cast<std::size_t>(row.candidate);
    const double xc = cloud.x[c];
    const double yc = cloud.y[c];
    std::vector<SupportResult> results;
    results.reserve(batch.radii.size());
    for (double r : batch.radii) {
        // A failure at one radius discards the results of the earlier ones.
        if (!filter_by_radius(cloud, batch.neighbor_ids, row.begin, row.end, row.candidate, xc, yc, r,
                              params.exclusion_radius_m, scratch.kept))
            return kNeighborOutOfRange;
        results.push_back(select_support(scratch.kept, cloud, xc, yc, params, scratch));
    }
    return results;
}

}  // namespace korval
