#include "support/prepare_support.hpp"

#include "support/csr_batch.hpp"

namespace korval {

Expected<std::vector<std::vector<SupportResult>>> airborne_prepare_support_multi_batch(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z, const ArrayView<Flag>& ground,
    const ArrayView<std::int64_t>& candidate_ids, const ArrayView<std::int64_t>& neighbor_ids,
    const ArrayView<std::int64_t>& offsets, const ArrayView<double>& radii, double exclusion_radius_m,
    double scaffold_cell_m, std::uint64_t min_support_points, std::uint64_t min_support_sectors) {
    auto checked = view_checked_batch(x, y, z, ground, candidate_ids, neighbor_ids, offsets, radii);
    if (!checked) return checked.error();
    const auto& [cloud, batch] = *checked;

    const SupportParams params{exclusion_radius_m, scaffold_cell_m, min_support_points, min_support_sectors};
    SupportScratch scratch;
    std::vector<std::vector<SupportResult>> results;
    results.reserve(batch.size());
    // Rows are checked as they come: an earlier row's bad neighbour id wins
    // over a later row's bad candidate or bounds. With no radii, neighbour
    // ids are never looked at.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto row = check_row(cloud, batch, i);
        if (!row) return row.error();
        auto support = candidate_support(cloud, batch, *row, params, scratch);
        if (!support) return support.error();
        results.push_back(std::move(*support));
    }
    return results;
}

}  // namespace korval
