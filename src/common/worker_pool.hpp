// The process-wide pool of worker threads and its one operation: run a job
// over every index of 0..count-1, split into ranges, and return when all
// ranges are done.
#pragma once

#include <cstddef>

namespace korval {

// `slot` names the thread running a range, 0 to pool_slots() - 1, so that a
// job can keep one working buffer per thread.
struct RangeTask {
    void (*run)(const void* context, std::size_t slot, std::size_t begin, std::size_t end);
    const void* context;
};

// The number of threads a map may run on: the pool's workers and the caller.
std::size_t pool_slots();

// Runs task.run on disjoint ranges covering [0, count) exactly once, on the
// pool's workers and the calling thread, in any order; returns only after
// every range has finished. If a range throws, ranges not yet started are
// skipped and the first exception is rethrown here once the others are done.
// A count of 0 returns at once without starting the pool. At most
// `max_threads` threads take part (the calling thread among them; 0 or more
// than pool_slots() means all of them), so their slots are 0 to
// min(max_threads, pool_slots()) - 1.
void run_on_pool(std::size_t count, RangeTask task, std::size_t max_threads = 0);

// job(slot, begin, end) for each range; no two ranges run at once on one
// slot. The job must not touch Python objects.
template <class Job>
void parallel_for(std::size_t count, const Job& job, std::size_t max_threads = 0) {
    run_on_pool(count,
                {[](const void* context, std::size_t slot, std::size_t begin, std::size_t end) {
                     (*static_cast<const Job*>(context))(slot, begin, end);
                 },
                 &job},
                max_threads);
}

}  // namespace korval
