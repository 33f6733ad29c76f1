#include "common/line_queue.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vellumgate {
namespace {

// How often a writer waiting for its descriptor looks whether a close has
// set its deadline.
constexpr int POLL_SLICE_MS = 100;
// How long the writer, woken by a line, waits for more before it writes.
constexpr std::chrono::milliseconds GATHER{10};

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

LineQueue::LineQueue(int fd, std::size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {
    writer_ = std::thread([this] { run(); });
}

LineQueue::~LineQueue() { close(); }

bool LineQueue::push(std::string_view line) {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        if (closing_ || queued_.size() + line.size() > max_bytes_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        const bool was_below_half = queued_.size() < max_bytes_ / 2;
        queued_.append(line);
        // One wake-up per batch: lines that come while the writer is busy or
        // gathering join the next one, unless the queue is filling up.
        wake = std::exchange(writer_idle_, false) || (was_below_half && queued_.size() >= max_bytes_ / 2);
    }
    if (wake) wake_.notify_one();
    return true;
}

void LineQueue::close(std::chrono::milliseconds grace) {
    if (closed_.exchange(true)) return;
    deadline_ns_.store(steady_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count());
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
}

void LineQueue::run() {
    std::string batch;
    bool writable = true;
    while (true) {
        {
            std::unique_lock lock(mu_);
            while (queued_.empty() && !closing_) {
                writer_idle_ = true;
                wake_.wait(lock);
            }
            writer_idle_ = false;
            // Lines that follow soon join this batch: one wake-up and a few
            // writes for many lines when they come fast.
            wake_.wait_for(lock, GATHER, [&] { return closing_ || queued_.size() >= max_bytes_ / 2; });
            if (queued_.empty()) return;  // closing, and all written
            batch.swap(queued_);          // the queue keeps the old batch's storage
        }
        if (writable) {
            writable = write_batch(batch);
        } else {
            dropped_.fetch_add(count_lines(batch), std::memory_order_relaxed);
        }
        batch.clear();
    }
}

std::size_t LineQueue::count_lines(std::string_view bytes) const {
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

bool LineQueue::write_batch(std::string_view batch) {
    while (!batch.empty()) {
        // Whole lines, at most PIPE_BUF bytes, or one longer line alone.
        std::size_t take = batch.size();
        if (take > PIPE_BUF) {
            const std::size_t last = batch.rfind('\n', PIPE_BUF - 1);
            take = last != std::string_view::npos ? last + 1 : batch.find('\n');
            if (take == std::string_view::npos) take = batch.size();
        }
        std::string_view piece = batch.substr(0, take);
        while (!piece.empty()) {
            pollfd p{fd_, POLLOUT, 0};
            const int ready = ::poll(&p, 1, POLL_SLICE_MS);
            if (ready < 0 && errno != EINTR) {
                dropped_.fetch_add(count_lines(batch), std::memory_order_relaxed);
                return false;
            }
            if (ready <= 0) {
                const std::int64_t deadline = deadline_ns_.load();
                if (deadline != 0 && steady_ns() >= deadline) {
                    dropped_.fetch_add(count_lines(batch), std::memory_order_relaxed);
                    return false;
                }
                continue;
            }
            const ssize_t n = ::write(fd_, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The descriptor failed (its reader is gone): nothing more
                // can be written to it.
                dropped_.fetch_add(count_lines(batch), std::memory_order_relaxed);
                return false;
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        batch.remove_prefix(take);
    }
    return true;
}

}  // namespace vellumgate
