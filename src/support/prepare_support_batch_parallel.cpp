// A row is checked (its candidate, its bounds and every neighbour id,
// whatever the radii hold) just before its job computes it, and a failing
// row ends its thread's work: the call then fails with the error of the
// lowest failing row, exactly as checking every row in order before any job
// would, so the outcome does not depend on how the pool splits the
// candidates.
#include "support/prepare_support.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "common/internal_fault.hpp"
#include "common/worker_pool.hpp"
#include "support/csr_batch.hpp"
#include "support/radius_filter.hpp"

namespace korval {
namespace {

Expected<CsrRow> check_row_and_neighbors(const PointCloud& cloud, const CsrBatch& batch, std::size_t i) {
    auto row = check_row(cloud, batch, i);
    if (!row) return row;
    for (std::size_t k = row->begin; k < row->end; ++k) {
        if (!cloud.contains(batch.neighbor_ids[k])) return kNeighborOutOfRange;
    }
    return row;
}

// What one pool thread keeps from range to range, on cache lines of its
// own: the scratch vectors' ends move with every kept neighbour.
struct alignas(64) ThreadState {
    SupportScratch scratch;
    std::size_t failed_row = 0;
    std::optional<KernelError> failure;
};

}  // namespace

Expected<std::vector<std::vector<SupportResult>>> airborne_prepare_support_multi_batch_parallel(
    const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z, const ArrayView<Flag>& ground,
    const ArrayView<std::int64_t>& candidate_ids, const ArrayView<std::int64_t>& neighbor_ids,
    const ArrayView<std::int64_t>& offsets, const ArrayView<double>& radii, double exclusion_radius_m,
    double scaffold_cell_m, std::uint64_t min_support_points, std::uint64_t min_support_sectors) {
    auto checked = view_checked_batch(x, y, z, ground, candidate_ids, neighbor_ids, offsets, radii);
    if (!checked) return checked.error();
    const auto& [cloud, batch] = *checked;

    const SupportParams params{exclusion_radius_m, scaffold_cell_m, min_support_points, min_support_sectors};
    std::vector<std::vector<SupportResult>> results(batch.size());
    std::vector<ThreadState> threads(pool_slots());
    // Each job writes only its own result slots. A thread claims ranges in
    // ascending order, so once a row of its own has failed, its later rows
    // cannot decide the outcome.
    parallel_for(batch.size(), [&](std::size_t slot, std::size_t begin, std::size_t end) {
        ThreadState& own = threads[slot];
        if (own.failure) return;
        for (std::size_t i = begin; i < end; ++i) {
            auto row = check_row_and_neighbors(cloud, batch, i);
            if (!row) {
                own.failed_row = i;
                own.failure = row.error();
                return;
            }
            auto support = candidate_support(cloud, batch, *row, params, own.scratch);
            if (!support) throw InternalFault("batch row failed after it was validated");
            results[i] = std::move(*support);
        }
    });
    const ThreadState* first = nullptr;
    for (const ThreadState& t : threads) {
        if (t.failure && (first == nullptr || t.failed_row < first->failed_row)) first = &t;
    }
    if (first != nullptr) return *first->failure;
    return results;
}

}  // namespace korval
