// Giving memory back to the system after a burst of connections. The
// allocator keeps what a connection frees for reuse, and after thousands of
// handshakes at once that is well over a hundred MiB spread through its
// arenas, which it would keep for the life of the process. Once a second
// the accept loop compares the connections open now with the most open
// since its last trim; when at least TRIM_AFTER_CLOSED have ended and the
// count has settled (it fell by fewer than TRIM_SETTLED in the last second:
// a burst still draining frees more, and trimming under it only costs page
// faults), the blocking pool runs malloc_trim(0), which returns every free
// page, not only the top of each heap. Steady traffic never triggers it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace vellumgate {

class BlockingPool;
class ConnectionGate;

inline constexpr std::size_t TRIM_AFTER_CLOSED = 256;
inline constexpr std::size_t TRIM_SETTLED = 64;
inline constexpr std::chrono::seconds TRIM_CHECK_PERIOD{1};

// Whether the connections open now (`open`), a period ago (`before`) and at
// most since the last trim (`peak`) call for a trim.
constexpr bool trim_due(std::size_t peak, std::size_t before, std::size_t open) {
    return peak >= open + TRIM_AFTER_CLOSED && before < open + TRIM_SETTLED;
}

// Returns freed memory to the system (malloc_trim where the C library has it).
void release_free_memory();

// The once-a-second look, on the accept loop, for as long as the object
// lives: destroying it (the accept loop ending) ends the look.
class BurstTrim {
public:
    BurstTrim(std::shared_ptr<ConnectionGate> gate, BlockingPool& pool, asio::any_io_executor loop);
    ~BurstTrim();
    BurstTrim(const BurstTrim&) = delete;
    BurstTrim& operator=(const BurstTrim&) = delete;

private:
    struct State;
    static asio::awaitable<void> run(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace vellumgate
