// One accepted client connection, from accept to close: its two sockets,
// the shared state it was accepted under, its place under the connection
// limit, its deadlines and the facts gathered on the way. The routing
// decision, the forward path and the terminate path all work on it; the two
// paths share its upstream opening and its end report.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "proxy/conn_gate.hpp"
#include "preface/proxy_header.hpp"
#include "proxy/connection_facts.hpp"
#include "proxy/overload.hpp"
#include "proxy/route.hpp"
#include "proxy/source_table.hpp"

namespace vellumgate {

class BlockingPool;
class IdleWatch;

// What a path's own log lines say; the rest of the end report is shared.
struct PathReport {
    // "cannot reach upstream" and the interruption warning carry `route`.
    bool route_in_warnings;
    // The WARN for a failed pump; "{}" takes the error.
    std::string_view interrupted;
};

inline constexpr PathReport FORWARD_REPORT{false, "connection interrupted (reset/timeout): {}"};
inline constexpr PathReport TERMINATE_REPORT{true, "connection to upstream interrupted (reset/timeout): {}"};

// Lives on the heap under shared ownership: its task holds it, and once it
// is pumping, its relay does (proxy/connection_relay.hpp).
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `lookups` resolves upstream names off the loop; it outlives the
    // connection. The socket is bound to the loop that serves it.
    Connection(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer, std::shared_ptr<const ProxyState> state,
               BlockingPool& lookups, ConnectionGate::Slot slot = {});
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Ends its record as finish() does, when nothing called that first.
    ~Connection();

    // Starts the connection's clock: its deadlines count from here. With
    // overload shedding on it is pending from here until settled().
    void start();
    // Past its handshake (or needing none): no longer shed under overload.
    void settled() {
        if (pending_) pending_->leave();
    }
    // Whether it was cut for the overload before it settled.
    bool shed() const { return pending_ && pending_->shed(); }
    std::chrono::seconds overload_timeout() const { return state_->limits.overload.timeout; }

    asio::ip::tcp::socket& client() { return client_; }
    asio::ip::tcp::socket& upstream() { return upstream_; }
    const ProxyState& state() const { return *state_; }
    const ConnectionFacts& facts() const { return facts_; }
    ConnectionFacts& facts() { return facts_; }

    // The bytes read from the client before routing, to be replayed.
    std::vector<std::uint8_t>& first_bytes() { return first_bytes_; }
    std::vector<std::uint8_t> take_first_bytes() { return std::move(first_bytes_); }

    // The ClientHello (and a PROXY header before it) must be read by then.
    std::chrono::steady_clock::time_point hello_deadline() const;
    // A terminating handshake must be done by then.
    std::chrono::steady_clock::time_point handshake_deadline() const;
    std::chrono::seconds idle_limit() const { return state_->limits.idle_timeout; }

    // The connection's place in its source's entry (per-source limits on),
    // held until the connection is destroyed.
    void hold_source(SourceTable::Hold hold) { source_ = std::move(hold); }
    SourceTable::Hold& source() { return source_; }

    // The route chosen; `number` is absent for the default upstream.
    void choose(const Route& route, std::optional<std::uint64_t> number);
    const Route& route() const { return *route_; }

    // Connects the route's upstream into upstream(). A failure is counted
    // as the route's upstream error, logged at WARN and returned under
    // "connect upstream {}".
    asio::awaitable<Status> open_upstream(const PathReport& report);
    // Sends the upstream its first bytes: the PROXY protocol header when the
    // route asks for one (with the TLS facts, when known), then `replay`,
    // which is counted as bytes from the client. Nothing when both are empty.
    asio::awaitable<std::error_code> send_first(std::vector<std::uint8_t> replay);
    // What a version 2 header says of the client's certificate (terminate
    // routes with a client CA).
    void set_client_cert(ProxyV2ClientCert cert) { client_cert_ = std::make_unique<ProxyV2ClientCert>(std::move(cert)); }

    // The end of the pump: how it ended goes into the facts (a failure is
    // the client's when `client_failed`, else the upstream's); an idle close
    // is counted and logged at DEBUG, a failure logged at WARN.
    void end_pump(std::error_code ec, bool client_failed, const IdleWatch& idle, const PathReport& report);

    // The connection is over: one still open was cut by the proxy's stop
    // (its task dropped). Writes its access-log record, when there is one.
    // Once only: later calls do nothing.
    void finish() noexcept;
    bool finished() const { return finished_; }
    // A relay carries the connection on after its task has ended, and
    // finishes it (proxy/connection_relay.hpp).
    void mark_relayed() { relayed_ = true; }
    bool relayed() const { return relayed_; }

private:
    asio::ip::tcp::socket client_;
    asio::ip::tcp::socket upstream_;
    std::shared_ptr<const ProxyState> state_;
    BlockingPool* lookups_;
    ConnectionGate::Slot slot_;  // held until the connection is destroyed
    SourceTable::Hold source_;   // given back before `state_` (which owns the table) goes
    const Route* route_ = nullptr;  // refers into `state_`
    std::chrono::steady_clock::time_point started_{};
    std::vector<std::uint8_t> first_bytes_;
    ConnectionFacts facts_;
    bool finished_ = false;
    bool relayed_ = false;
    // What only some connections need lives apart, so that an idle
    // forwarded connection does not carry it.
    std::unique_ptr<ProxyV2ClientCert> client_cert_;
    std::unique_ptr<PendingConnection> pending_;  // leaves its loop's list before the sockets close
};

}  // namespace vellumgate
