/*
 * Lends pipes from a free list that belongs to the calling thread and so needs no lock; only the
 * count of open pipes is shared between threads. acquire() takes a pooled pipe or makes one,
 * release() pools or closes it, and discard() closes it. Pooled pipes stay in the count, which
 * falls only in close_pipe().
 */
#include "proxy/pipe_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <tuple>
#include <utility>
#include <vector>

namespace vellumgate {
namespace {

std::atomic<std::size_t> g_open_pipes{0};

void close_pipe(int read_fd, int write_fd) {
    ::close(read_fd);
    ::close(write_fd);
    g_open_pipes.fetch_sub(1, std::memory_order_relaxed);
}

// Empty pipes a worker keeps for reuse, all of one capacity.
struct PipePool {
    std::size_t capacity = 0;
    std::vector<std::pair<int, int>> free;
    void clear() {
        for (auto [r, w] : free) close_pipe(r, w);
        free.clear();
    }
    ~PipePool() { clear(); }
};

PipePool& thread_pipes() {
    thread_local PipePool pool;
    return pool;
}

}  // namespace

std::size_t open_relay_pipes() { return g_open_pipes.load(std::memory_order_relaxed); }

std::size_t default_pipe_bytes() {
    // The static is initialised once, even when several threads call first together. The probe
    // pipe is closed directly, not through close_pipe(), because it was never counted.
    static const std::size_t bytes = [] {
        constexpr std::size_t fallback = 65536;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fallback;
        const int size = ::fcntl(fds[0], F_GETPIPE_SZ);
        ::close(fds[0]);
        ::close(fds[1]);
        return size > 0 ? static_cast<std::size_t>(size) : fallback;
    }();
    return bytes;
}

std::error_code PipeLease::acquire(std::size_t capacity) {
    if (held()) return {};
    auto& pool = thread_pipes();
    // The pool holds one capacity at a time, so a different request closes what is pooled. Pipes
    // still lent at the old capacity fail the check in release() and are closed there.
    if (pool.capacity != capacity) {
        pool.clear();
        pool.capacity = capacity;
    }
    if (!pool.free.empty()) {
        std::tie(read_fd_, write_fd_) = pool.free.back();
        pool.free.pop_back();
        capacity_ = capacity;
        return {};
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {errno, std::system_category()};
    // Counted before the resize, since close_pipe() on the failure path subtracts one.
    g_open_pipes.fetch_add(1, std::memory_order_relaxed);
    // The kernel rounds the size up to whole pages (a power of two of them);
    // the relay never puts more than `capacity` bytes in. A pipe of the
    // kernel's own size needs no resize.
    if (capacity != default_pipe_bytes() && ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity)) < 0) {
        // errno is saved first, as the closes may overwrite it.
        std::error_code ec(errno, std::system_category());
        close_pipe(fds[0], fds[1]);
        return ec;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    capacity_ = capacity;
    return {};
}

void PipeLease::release() {
    if (!held()) return;
    auto& pool = thread_pipes();
    if (pool.capacity == capacity_ && pool.free.size() < MAX_POOLED_PIPES) {
        pool.free.emplace_back(read_fd_, write_fd_);
    } else {
        close_pipe(read_fd_, write_fd_);
    }
    // Makes held() false, so the lease's destructor does not close a pipe that now belongs to the
    // pool.
    read_fd_ = write_fd_ = -1;
}

void PipeLease::discard() {
    if (!held()) return;
    close_pipe(read_fd_, write_fd_);
    read_fd_ = write_fd_ = -1;
}

}  // namespace vellumgate
