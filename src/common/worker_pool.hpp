// The process-wide pool of worker threads and its one operation: run a job
// over every index of 0..count-1, split into ranges, and return when all
// ranges are done.
#pragma once

#include <cstddef>

namespace korval {

struct RangeTask {
    void (*run)(const void* context, std::size_t begin, std::size_t end);
    const void* context;
};

// Runs task.run on disjoint ranges covering [0, count) exactly once, on the
// pool's workers and the calling thread, in any order; returns only after
// every range has finished. If a range throws, ranges not yet started are
// skipped and the first exception is rethrown here once the others are done.
// A count of 0 returns at once without starting the pool.
void run_on_pool(std::size_t count, RangeTask task);

// job(begin, end) for each range; the job must not touch Python objects.
template <class Job>
void parallel_for(std::size_t count, const Job& job) {
    run_on_pool(count, {[](const void* context, std::size_t begin, std::size_t end) {
                            (*static_cast<const Job*>(context))(begin, end);
                        },
                        &job});
}

}  // namespace korval
