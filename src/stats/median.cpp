#include "stats/median.hpp"

#include <algorithm>

#include "common/internal_fault.hpp"

namespace korval::median_detail {

Middle select_middle(std::span<double> work) {
    const std::size_t k = work.size() / 2;
    std::nth_element(work.begin(), work.begin() + k, work.end());
    Middle middle{0.0, work[k]};
    // Everything before position k is <= work[k]; its largest is the value
    // one position down in sorted order.
    if (work.size() % 2 == 0) middle.lower = *std::max_element(work.begin(), work.begin() + k);
    return middle;
}

void fault_empty() { throw InternalFault("median of an empty sequence"); }

void fault_unordered() { throw InternalFault("median: unordered comparison, a NaN among the values to sort"); }

}  // namespace korval::median_detail
