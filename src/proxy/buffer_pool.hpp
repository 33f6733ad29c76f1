// Copy buffers lent to pumps by their worker thread's pool.
//
// A pump's direction holds a buffer only while bytes are in it, so an idle
// connection holds none, and the buffers busy connections give back are
// reused rather than allocated per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vellumgate {

// A buffer of `size` bytes lent by the current thread's pool between
// acquire() and release() (or the lease's end). Must be given back on the
// thread that took it, which holds for a pump that stays on one worker loop.
class BufferLease {
public:
    explicit BufferLease(std::size_t size) : size_(size) {}
    ~BufferLease() { release(); }
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;

    void acquire();  // no effect while one is held
    void release();
    bool held() const { return data_ != nullptr; }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() { return {data_, size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
};

}  // namespace vellumgate
