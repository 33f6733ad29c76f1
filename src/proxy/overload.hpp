// Overload shedding: while the open connections are at or above a
// high-water mark of MAX_CONNECTIONS, a connection that has not finished its
// ClientHello or its TLS handshake OVERLOAD_HANDSHAKE_TIMEOUT_SECS after it
// was accepted is cut, oldest first, so that a flood of silent clients
// cannot keep real ones waiting for the full deadlines. Established
// connections are never touched.
//
// Each worker's loop keeps its pending connections in accept order, in a
// list that is a service of the loop (no lock: a connection lives on one
// loop). While the list is not empty, a timer looks every TICK whether the
// proxy is over the mark and cuts the connections whose time is up.
#pragma once

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "config/settings.hpp"

namespace vellumgate {

class ConnectionGate;

struct OverloadSettings {
    // Open connections from which pending ones are shed; 0: never.
    std::size_t high_water = 0;
    std::chrono::seconds timeout{settings::number_default("OVERLOAD_HANDSHAKE_TIMEOUT_SECS")};
};

// The open connections at which shedding starts: `percent` of
// `max_connections`, rounded up; 0 when `percent` is 0.
std::size_t overload_high_water(std::size_t max_connections, std::uint64_t percent);

class PendingList;

// A connection's place on its loop's list, from its start until it has
// finished its handshake (or needs none).
class PendingConnection {
public:
    PendingConnection() = default;
    PendingConnection(const PendingConnection&) = delete;
    PendingConnection& operator=(const PendingConnection&) = delete;
    // Moves only while off the list (connections move before they start).
    PendingConnection(PendingConnection&&) noexcept {}
    ~PendingConnection() { leave(); }

    // Joins the list of `loop` (the connection's own; called on it). While
    // `gate` has at least `settings.high_water` connections open, the
    // client socket `fd` is shut down once `started + settings.timeout`
    // has passed.
    void enter(asio::io_context& loop, std::chrono::steady_clock::time_point started,
               const OverloadSettings& settings, const ConnectionGate& gate, int fd);
    // Leaves the list: the connection is past its handshake, or ending.
    void leave();
    // Whether it was cut for the overload.
    bool shed() const { return shed_; }

private:
    friend class PendingList;
    PendingList* list_ = nullptr;
    PendingConnection* prev_ = nullptr;
    PendingConnection* next_ = nullptr;
    std::chrono::steady_clock::time_point due_{};
    const ConnectionGate* gate_ = nullptr;
    std::size_t high_water_ = 0;
    int fd_ = -1;
    bool shed_ = false;
};

class PendingList : public asio::execution_context::service {
public:
    using key_type = PendingList;
    static asio::execution_context::id id;
    // How often a list with members looks at the load.
    static constexpr std::chrono::milliseconds TICK{250};

    explicit PendingList(asio::io_context& loop);
    ~PendingList() override;

    void add(PendingConnection& p);
    void remove(PendingConnection& p);

private:
    void shutdown() override;
    void arm();
    void tick();

    asio::steady_timer timer_;
    PendingConnection* head_ = nullptr;  // the oldest
    PendingConnection* tail_ = nullptr;
    bool armed_ = false;
    bool stopped_ = false;
    bool shedding_ = false;  // the last tick found the proxy over the mark
};

}  // namespace vellumgate
