#include "common/runtime.hpp"

#include <sched.h>

#include <cmath>
#include <fstream>
#include <string>

#include "common/stop_signals.hpp"

namespace vellumgate {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(std::function<void()> job) {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < max_threads_) {
        threads_.push_back(thread_without_stop_signals([this] { run(); }));
    } else {
        cv_.notify_one();
    }
}

void BlockingPool::run() {
    std::unique_lock lock(mu_);
    while (true) {
        ++idle_;
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        job();
        job = nullptr;  // its captures (a coroutine's handler) go before the count drops
        lock.lock();
        --running_;
        finished_.notify_all();
    }
}

bool BlockingPool::stop(std::chrono::milliseconds grace) {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    bool clean;
    {
        std::unique_lock lock(mu_);
        if (stopped_clean_) return *stopped_clean_;
        stopping_ = true;
        dropped.swap(jobs_);
        cv_.notify_all();
        // A job may be in a blocking call (a certificate query waiting for
        // its timeouts): wait for it, within bounds, as it will still post
        // its result to a worker's loop and touch this pool when it ends.
        clean = finished_.wait_for(lock, grace, [this] { return running_ == 0; });
        stopped_clean_ = clean;
        threads.swap(threads_);
    }
    dropped.clear();  // outside the lock: destroying a job may destroy a coroutine
    for (auto& t : threads) {
        if (clean) t.join();
        else t.detach();
    }
    return clean;
}

namespace {

// cgroup v2 "cpu.max" ("max 100000" or "200000 100000"), then v1 quota files.
double cgroup_cpu_limit() {
    std::ifstream v2("/sys/fs/cgroup/cpu.max");
    if (v2) {
        std::string quota;
        double period = 0;
        if (v2 >> quota >> period && quota != "max" && period > 0) {
            try {
                return std::stod(quota) / period;
            } catch (...) {
                return 0;
            }
        }
        return 0;
    }
    std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::ifstream p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    double quota = -1, period = 0;
    if (q >> quota && p >> period && quota > 0 && period > 0) return quota / period;
    return 0;
}

}  // namespace

std::size_t usable_cpu_count() {
    std::size_t cpus = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    double limit = cgroup_cpu_limit();
    if (limit > 0) {
        auto quota_cpus = static_cast<std::size_t>(std::ceil(limit));
        if (quota_cpus < cpus) cpus = quota_cpus;
    }
    return cpus ? cpus : 1;
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads) : blocking_(blocking_threads) {
    if (workers == 0) workers = usable_cpu_count();
    for (std::size_t i = 0; i < workers; ++i) {
        contexts_.push_back(std::make_unique<WorkerContext>(1));
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start() {
    for (auto& ctx : contexts_) {
        threads_.push_back(thread_without_stop_signals([c = ctx.get()] {
            // Handlers report failures as values; an escaping exception is a
            // bug, and ending the loop would strand every connection on it.
            while (true) {
                try {
                    c->run();
                    return;
                } catch (...) {
                }
            }
        }));
    }
}

void Runtime::shutdown() {
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    // The blocking pool first: a job that ends posts its result to a loop,
    // and a loop's pending handlers are destroyed without its lock, so no
    // job may still be running while they are. A job left running past the
    // grace period may post at any time: its loop is left as it is (the
    // process ends without destroying the runtime).
    if (!blocking_.stop()) {
        abandoned_ = true;
        return;
    }
    for (auto& ctx : contexts_) ctx->drop_pending();
}

asio::io_context& Runtime::next_worker() {
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return *contexts_[i];
}

}  // namespace vellumgate
