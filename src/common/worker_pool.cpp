// A small pool of our own rather than OpenMP or oneTBB: libgomp's pool hangs
// in a child forked after it has run (pipelines fork through multiprocessing),
// and oneTBB is a heavy dependency for one parallel loop.
//
// One pool per process, built on first use and never destroyed: no static
// destructor joins or kills threads at exit. Workers self-schedule small
// ranges from one shared counter, which balances rows of very different
// lengths. The calling thread works too, so the pool holds one thread fewer
// than the processors the process may run on. After fork() the child forgets
// the parent's pool (its threads are gone, its lock may be held) and builds a
// fresh one on its next use.
#include "common/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace korval {
namespace {

// Many ranges per thread so that long rows even out; at most this many
// indices each so a thread stuck on a long range leaves work for the others.
constexpr std::size_t kRangesPerThread = 16;
constexpr std::size_t kMaxRange = 64;

unsigned available_processors() {
    for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<unsigned>(count) : 1;
        }
        const int error = errno;
        CPU_FREE(set);
        if (error != EINVAL) break;  // EINVAL: the kernel's mask is larger
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

class Pool {
public:
    explicit Pool(unsigned workers_wanted) : workers_wanted_(workers_wanted) {}

    std::size_t slots() const { return std::size_t{workers_wanted_} + 1; }

    void run(std::size_t count, RangeTask task, std::size_t max_threads) {
        // Nested or concurrent use (not possible through the GIL-holding
        // callers, but cheap to make safe) runs on the calling thread.
        if (busy_.exchange(true, std::memory_order_acquire)) {
            task.run(task.context, 0, 0, count);
            return;
        }
        struct Release {
            std::atomic<bool>& busy;
            ~Release() { busy.store(false, std::memory_order_release); }
        } release{busy_};

        const std::size_t threads = (max_threads == 0 || max_threads > slots()) ? slots() : max_threads;
        const std::size_t range = std::clamp<std::size_t>(count / (threads * kRangesPerThread), 1, kMaxRange);
        if (threads == 1 || count <= range) {
            task.run(task.context, 0, 0, count);
            return;
        }

        {
            std::lock_guard lock(mutex_);
            if (!started_) start_workers();
            task_ = task;
            count_ = count;
            range_ = range;
            threads_ = threads;
            next_.store(0, std::memory_order_relaxed);
            failed_.store(false, std::memory_order_relaxed);
            error_ = nullptr;
            running_ = workers_;
            ++generation_;
        }
        wake_.notify_all();
        work(0);
        {
            std::unique_lock lock(mutex_);
            finished_.wait(lock, [this] { return running_ == 0; });
        }
        if (std::exception_ptr error = std::exchange(error_, nullptr)) std::rethrow_exception(error);
    }

private:
    // Under mutex_. A thread that cannot be created leaves the work to the
    // others; the calling thread alone still finishes every map.
    void start_workers() {
        started_ = true;
        // Workers block every signal so that the interpreter's thread gets them.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        for (unsigned k = 0; k < workers_wanted_; ++k) {
            try {
                std::thread(&Pool::worker_loop, this, generation_, std::size_t{k} + 1).detach();
                ++workers_;
            } catch (const std::system_error&) {
                break;
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void worker_loop(std::uint64_t seen, std::size_t slot) {
        for (;;) {
            bool takes_part = false;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                takes_part = slot < threads_;
            }
            if (takes_part) work(slot);
            {
                std::lock_guard lock(mutex_);
                if (--running_ == 0) finished_.notify_one();
            }
        }
    }

    // Claims ranges until none is left or one has failed.
    void work(std::size_t slot) noexcept {
        while (!failed_.load(std::memory_order_relaxed)) {
            const std::size_t begin = next_.fetch_add(range_, std::memory_order_relaxed);
            if (begin >= count_) return;
            const std::size_t end = begin + std::min(range_, count_ - begin);
            try {
                task_.run(task_.context, slot, begin, end);
            } catch (...) {
                if (!failed_.exchange(true, std::memory_order_relaxed)) error_ = std::current_exception();
                return;
            }
        }
    }

    const unsigned workers_wanted_;
    std::atomic<bool> busy_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    bool started_ = false;
    unsigned workers_ = 0;
    std::uint64_t generation_ = 0;
    unsigned running_ = 0;  // workers still inside the current map

    // The current map: written under mutex_ before the generation changes,
    // read-only while it runs.
    RangeTask task_{};
    std::size_t count_ = 0;
    std::size_t range_ = 1;
    std::size_t threads_ = 1;   // the slots below it take part
    std::exception_ptr error_;  // written once, by the first failing range

    alignas(64) std::atomic<std::size_t> next_{0};  // own cache line: every claim writes it
    alignas(64) std::atomic<bool> failed_{false};
};

std::atomic<Pool*> g_pool{nullptr};
std::atomic<bool> g_fork_handler{false};

// In a forked child only the forking thread exists: the parent's pool has no
// workers left and its lock may be held forever, so it is abandoned (leaked
// on purpose) and never touched again.
void forget_pool_after_fork() { g_pool.store(nullptr, std::memory_order_relaxed); }

Pool& pool() {
    Pool* current = g_pool.load(std::memory_order_acquire);
    if (current != nullptr) return *current;
    // The handler is inherited by children, so one registration serves every
    // descendant. Without it a forked child could wait for threads that no
    // longer exist, so the pool then gets no threads of its own.
    bool fork_safe = true;
    if (!g_fork_handler.exchange(true)) {
        fork_safe = pthread_atfork(nullptr, nullptr, &forget_pool_after_fork) == 0;
        if (!fork_safe) g_fork_handler.store(false);
    }
    auto* fresh = new Pool(fork_safe ? available_processors() - 1 : 0);
    if (g_pool.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // lost the race; it never started a thread
    return *current;
}

}  // namespace

std::size_t pool_slots() { return pool().slots(); }

void run_on_pool(std::size_t count, RangeTask task, std::size_t max_threads) {
    if (count == 0) return;
    pool().run(count, task, max_threads);
}

}  // namespace korval
