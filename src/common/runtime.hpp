// The process runtime: one asio::io_context per worker thread (one worker
// per usable CPU), handed out round-robin, plus a bounded pool of threads for
// blocking work (name lookups, certificate queries) that never runs on a
// worker's loop.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vellumgate {

// Threads started on demand up to `max_threads`; idle threads wait for work.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> job);
    // Drops queued jobs and waits up to `grace` for running ones to finish,
    // then joins the threads. Returns false when a job was still running at
    // the deadline: its thread is left running and the pool (and whatever
    // the job will touch when it ends) must not be destroyed.
    bool stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::condition_variable finished_;  // a running job ended
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    std::optional<bool> stopped_clean_;
    std::size_t max_threads_;
    bool stopping_ = false;
};

// A worker's loop. Shutting the loops down is split from destroying them:
// a task on one loop may hold a socket of another (an accept whose peer
// socket belongs to the next worker), so every loop drops its pending tasks
// while all loops still exist.
class WorkerContext : public asio::io_context {
public:
    using asio::io_context::io_context;
    // Destroys every pending handler and coroutine frame of this loop.
    void drop_pending() { shutdown(); }
};

class Runtime {
public:
    // `workers` == 0 means one per usable CPU (affinity mask and cgroup quota).
    explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 512);
    ~Runtime();

    // Starts the worker threads.
    void start();
    // Stops every loop and joins the threads; pending tasks are dropped.
    // Running blocking jobs get a grace period to finish.
    void shutdown();
    // True when shutdown left a blocking job running: the process should
    // then end without destroying the runtime (std::_Exit).
    bool abandoned_blocking_work() const { return abandoned_; }

    std::size_t worker_count() const { return contexts_.size(); }
    // The next worker's loop, round-robin.
    asio::io_context& next_worker();
    asio::io_context& worker(std::size_t i) { return *contexts_[i]; }
    BlockingPool& blocking() { return blocking_; }

private:
    std::vector<std::unique_ptr<WorkerContext>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
    BlockingPool blocking_;
    bool abandoned_ = false;
};

// The number of CPUs this process may use: its affinity mask, reduced by a
// cgroup v2/v1 CPU quota when one is set. At least 1.
std::size_t usable_cpu_count();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its
// own executor with the result. `fn` must not throw.
//
// Pass `fn` as a named local moved in (`co_await run_blocking(pool,
// std::move(job))`), not as a lambda temporary inside the co_await
// expression: g++ 12 can destroy such temporaries twice.
template <class Fn>
auto run_blocking(BlockingPool& pool, Fn fn) {
    using R = decltype(fn());
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [&pool, work_fn = std::make_shared<Fn>(std::move(fn))](auto handler) {
            // The coroutine's handler is move-only and the pool stores
            // copyable jobs, so the job's state is shared instead of copied.
            // The work guard keeps the caller's loop alive until it resumes.
            auto executor = asio::get_associated_executor(handler);
            using Handler = decltype(handler);
            using Work = decltype(asio::make_work_guard(executor));
            struct Job {
                std::shared_ptr<Fn> fn;
                Handler resume;
                Work work;
            };
            auto job = std::make_shared<Job>(Job{work_fn, std::move(handler), asio::make_work_guard(executor)});
            // The job moves into the posted completion, so the handler and
            // the work guard are released on the caller's loop, never on the
            // pool thread (which may still be unwinding after the loop is gone).
            pool.post([job]() mutable {
                R result = (*job->fn)();
                auto ex = job->work.get_executor();
                asio::post(ex, [job = std::move(job), result = std::move(result)]() mutable {
                    std::move(job->resume)(std::move(result));
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace vellumgate
