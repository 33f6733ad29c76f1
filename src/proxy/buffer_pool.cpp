#include "proxy/buffer_pool.hpp"

#include <vector>

namespace vellumgate {
namespace {

// Buffers a worker keeps for reuse once no transfer needs them. Beyond this
// many they go back to the allocator, so a burst of busy connections does not
// pin its peak memory for ever.
constexpr std::size_t MAX_POOLED_BUFFERS = 32;

// Every pooled buffer is `size` bytes; a lease of another size (pumps with
// other settings) empties the pool first.
struct BufferPool {
    std::size_t size = 0;
    std::vector<std::uint8_t*> free;
    void clear() {
        for (auto* p : free) delete[] p;
        free.clear();
    }
    ~BufferPool() { clear(); }
};

BufferPool& thread_pool() {
    thread_local BufferPool pool;
    return pool;
}

}  // namespace

void BufferLease::acquire() {
    if (data_) return;
    auto& pool = thread_pool();
    if (pool.size != size_) {
        pool.clear();
        pool.size = size_;
    }
    if (pool.free.empty()) {
        data_ = new std::uint8_t[size_];
    } else {
        data_ = pool.free.back();
        pool.free.pop_back();
    }
}

void BufferLease::release() {
    if (!data_) return;
    auto& pool = thread_pool();
    if (pool.size == size_ && pool.free.size() < MAX_POOLED_BUFFERS) {
        pool.free.push_back(data_);
    } else {
        delete[] data_;
    }
    data_ = nullptr;
}

}  // namespace vellumgate
