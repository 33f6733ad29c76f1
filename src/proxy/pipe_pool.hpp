// Pipes lent to relays by their worker thread's pool, for splicing plain TCP
// socket -> pipe -> socket inside the kernel.
//
// A relay's direction holds a pipe only while bytes are in it, so an idle
// connection holds none; empty pipes are kept for reuse, up to a bound.
#pragma once

#include <cstddef>
#include <system_error>

namespace vellumgate {

// Pipes open for relaying in the whole process: lent to a transfer or kept in
// a worker's pool (at most MAX_POOLED_PIPES per worker thread).
inline constexpr std::size_t MAX_POOLED_PIPES = 16;
std::size_t open_relay_pipes();

// The size the kernel gives a new pipe (F_GETPIPE_SZ of one, looked up
// once); 65536 when it cannot be read. A pipe of this size is used as the
// kernel makes it, with no resize.
std::size_t default_pipe_bytes();

// A pipe lent by the current thread's pool, its capacity at least `capacity`
// bytes. release() returns it (it must be empty); anything else — the
// lease's end, discard() — closes it, so a pipe that may still hold bytes or
// that failed is never reused.
class PipeLease {
public:
    PipeLease() = default;
    ~PipeLease() { discard(); }
    PipeLease(const PipeLease&) = delete;
    PipeLease& operator=(const PipeLease&) = delete;

    std::error_code acquire(std::size_t capacity);  // no effect while one is held
    void release();
    void discard();
    bool held() const { return read_fd_ >= 0; }
    int read_fd() const { return read_fd_; }
    int write_fd() const { return write_fd_; }

private:
    int read_fd_ = -1, write_fd_ = -1;
    std::size_t capacity_ = 0;
};

}  // namespace vellumgate
