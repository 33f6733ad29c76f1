// Lines written to a descriptor by a thread of their own, so that the thread
// that makes a line never waits for the descriptor: a pipe whose reader
// stalls (a collector that is down, a terminal on hold) stops only the
// writer. The queue is bounded in bytes; a line that does not fit is dropped
// and counted, never waited for. The writer, woken by a line, gathers what
// follows for up to 10 ms (less once the queue is half full) and writes it
// together, so that busy pushers cost one wake-up per batch, not per line.
//
// The writer hands the kernel whole lines, in writes of at most PIPE_BUF
// bytes where the lines allow it (a longer line goes alone), so that on a
// pipe its lines never interleave with the lines other threads write to the
// same descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vellumgate {

class LineQueue {
public:
    // Starts the writer. `max_bytes`: the most bytes queued and not yet
    // taken by the writer (the batch it is writing comes on top).
    LineQueue(int fd, std::size_t max_bytes);
    // close() with CLOSE_GRACE, if not done yet.
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Queues `line` (its newline included). False when it was dropped: the
    // queue is full, or closed.
    bool push(std::string_view line);
    // Lines dropped so far (full queue, closed queue, or a descriptor that
    // failed or stayed blocked past the close's grace).
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // Writes out what is queued, waiting at most `grace` for the descriptor
    // to take it, and stops the writer. Later lines are dropped. Called once
    // the threads that push are done (a push racing it is dropped, never
    // lost half-written).
    void close(std::chrono::milliseconds grace = CLOSE_GRACE);

    static constexpr std::chrono::milliseconds CLOSE_GRACE{2000};

private:
    void run();
    // Writes `batch` (whole lines); false once the close's deadline passed.
    bool write_batch(std::string_view batch);
    std::size_t count_lines(std::string_view bytes) const;

    const int fd_;
    const std::size_t max_bytes_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::string queued_;        // guarded by mu_
    bool writer_idle_ = false;  // guarded by mu_: waiting for lines
    bool closing_ = false;      // guarded by mu_
    std::atomic<bool> closed_{false};
    // Set by close(): the writer gives up waiting for the descriptor then.
    std::atomic<std::int64_t> deadline_ns_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::thread writer_;
};

}  // namespace vellumgate
