// Closing pumped connections on which nothing has moved for a while.
//
// No timer per connection: each worker loop has one sweeper (an io_context
// service) that keeps an intrusive list of the connections being pumped on
// that loop and, while the list is not empty, looks at their activity
// stamps once a second. The pump stamps its watch when bytes move; the
// sweeper marks an expired watch and cancels the waits on its two sockets,
// which wakes the pump to end the connection.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>

namespace vellumgate {

class IdleSweeper;

// One pumped connection's entry in its loop's sweep. Lives with the pump
// (in its relay); created and destroyed on the loop that runs the pump.
class IdleWatch {
public:
    // `limit` zero: an inert watch that never expires and joins no list.
    IdleWatch(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, std::chrono::seconds limit);
    ~IdleWatch();
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    // Bytes moved: the connection is active now.
    void touch();
    // The sweeper found it idle for its whole limit.
    bool expired() const { return expired_; }
    std::chrono::seconds limit() const { return std::chrono::seconds(limit_); }

private:
    friend class IdleSweeper;
    IdleWatch* prev_ = nullptr;
    IdleWatch* next_ = nullptr;
    IdleSweeper* sweeper_ = nullptr;
    asio::ip::tcp::socket* a_;
    asio::ip::tcp::socket* b_;
    std::uint32_t last_ = 0;   // sweeper clock, whole seconds
    std::uint32_t limit_ = 0;  // seconds
    bool expired_ = false;
};

// Watches currently linked on `ioc`'s sweeper (tests).
std::size_t idle_watch_count(asio::io_context& ioc);

}  // namespace vellumgate
