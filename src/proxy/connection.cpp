/*
 * Carries one client connection through its outer stages: start the clock, note the chosen route,
 * connect the upstream, send its first bytes, and record how it all ended. Each step leaves what
 * it learnt in the shared facts, which the log lines and the final access-log record read. The
 * order matters: the deadlines count from start(), and opening the upstream or sending to it
 * dereferences the route that choose() stored. The end of the pump has to be noted before
 * finish(), because only the first finish() writes a record.
 */
#include "proxy/connection.hpp"

#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <fmt/format.h>

#include "common/io.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/tcp_stream.hpp"
#include "metrics/limit_metrics.hpp"
#include "proxy/access_log.hpp"
#include "proxy/hello_reader.hpp"
#include "proxy/idle.hpp"
#include "proxy/proxy_header_out.hpp"
#include "proxy/upstream_pool.hpp"

namespace vellumgate {
namespace {

constexpr const char* TARGET = "vellumgate::proxy";

}  // namespace

// The upstream socket takes its executor from the member client_, not from the parameter, which
// has been moved from by then. This relies on client_ being declared before upstream_, and puts
// both sockets on the same loop.
Connection::Connection(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                       std::shared_ptr<const ProxyState> state, BlockingPool& lookups, ConnectionGate::Slot slot)
    : client_(std::move(client)),
      upstream_(client_.get_executor()),
      state_(std::move(state)),
      lookups_(&lookups),
      slot_(std::move(slot)) {
    facts_.peer = peer;
}

void Connection::start() {
    // Set before the early return below, so the deadlines work with overload shedding off too.
    started_ = std::chrono::steady_clock::now();
    const ConnectionGate* gate = slot_.gate();
    if (state_->limits.overload.high_water == 0 || !gate) return;
    // The client socket is bound to its worker's loop, an io_context.
    auto& loop = static_cast<asio::io_context&>(asio::query(client_.get_executor(), asio::execution::context));
    // Left null when shedding is off or the slot has no gate; settled() and shed() both test for
    // that.
    pending_ = std::make_unique<PendingConnection>();
    pending_->enter(loop, started_, state_->limits.overload, *gate, client_.native_handle());
}

std::chrono::steady_clock::time_point Connection::hello_deadline() const { return started_ + CLIENT_HELLO_TIMEOUT; }

// Counts from start(), not from the end of the ClientHello: with a 10 s limit, a hello that took 4
// s leaves 6 s for the handshake.
std::chrono::steady_clock::time_point Connection::handshake_deadline() const {
    return started_ + state_->limits.handshake_timeout;
}

// Keeps a pointer to the route and a view of its upstream name, so the route must live as long as
// the connection; it belongs to the state held here. Without a number the mode is Default, even if
// the route has TLS settings.
void Connection::choose(const Route& route, std::optional<std::uint64_t> number) {
    using Mode = ConnectionFacts::Mode;
    route_ = &route;
    facts_.route = number;
    facts_.mode = !number ? Mode::Default : route.tls ? Mode::Terminate : Mode::Passthrough;
    facts_.upstream = route.upstream;
}

Connection::~Connection() { finish(); }

void Connection::finish() noexcept {
    // The exchange marks the record as done before any work, so the destructor's call after an
    // explicit finish() does nothing.
    if (std::exchange(finished_, true)) return;
    if (facts_.end == ConnectionFacts::End::Open) facts_.end = ConnectionFacts::End::Drain;
    if (!state_ || !state_->access_log) return;
    try {
        state_->access_log->record(facts_, started_);
    } catch (...) {
        // Out of memory for the record: the connection ends without one.
    }
}

asio::awaitable<Status> Connection::open_upstream(const PathReport& report) {
    auto connected = co_await route_->upstream_pool->connect(facts_.peer, *lookups_, state_->limits.connect_timeout);
    if (!connected) {
        increment(route_->metrics->upstream_errors);
        facts_.end = ConnectionFacts::End::UpstreamUnreachable;
        const std::string message = fmt::format("cannot reach upstream: {}", connected.error().alternate());
        if (report.route_in_warnings) {
            VG_WARN(TARGET, message, log::field("peer", format_endpoint(facts_.peer)),
                    log::field("route", route_->index), log::field("upstream", facts_.upstream));
        } else {
            VG_WARN(TARGET, message, log::field("peer", format_endpoint(facts_.peer)),
                    log::field("upstream", facts_.upstream));
        }
        // The error is moved out only here, after the log message has been built from it.
        co_return std::move(connected).error().context(fmt::format("connect upstream {}", facts_.upstream));
    }
    upstream_ = std::move(connected).value();
    set_nodelay(upstream_);
    // The address is looked up only when an access log exists to report it.
    if (state_->access_log) {
        std::error_code ec;
        auto address = upstream_.remote_endpoint(ec);
        if (!ec) facts_.upstream_address = address;
    }
    co_return Ok{};
}

asio::awaitable<std::error_code> Connection::send_first(std::vector<std::uint8_t> replay) {
    // Counted before the header is put in front: 500 replayed bytes behind a 28-byte header add
    // 500 to the counters, though 528 are written. The pump's counting stream adds only what it
    // reads later, so nothing is counted twice.
    add(route_->metrics->bytes_in, replay.size());
    facts_.bytes_in += replay.size();
    // The header goes first, in the same write; it is not client bytes.
    if (route_->proxy_protocol != ProxyProtocolOut::None) {
        ProxyHeaderFacts header;
        header.version = route_->proxy_protocol;
        // Prefers the destination named by the client's own PROXY header; otherwise it is the
        // local address the client connected to.
        if (facts_.named_destination) {
            header.destination = *facts_.named_destination;
        } else {
            std::error_code ignored;
            header.destination = client_.local_endpoint(ignored);
        }
        header.server_name = facts_.sni;
        std::vector<std::uint8_t> bytes =
            proxy_header_bytes(header, facts_.peer, facts_.tls_version, facts_.tls_cipher,
                               client_cert_ ? std::optional(*client_cert_) : std::nullopt);
        bytes.insert(bytes.end(), replay.begin(), replay.end());
        replay = std::move(bytes);
    }
    // Reached with an empty replay only when no header was added; a header alone is still sent.
    if (replay.empty()) co_return std::error_code{};
    TcpStream stream(upstream_);
    IoResult written = co_await stream.write_all(replay);
    if (written.ec) facts_.end = ConnectionFacts::End::UpstreamReset;
    co_return written.ec;
}

void Connection::end_pump(std::error_code ec, bool client_failed, const IdleWatch& idle, const PathReport& report) {
    using End = ConnectionFacts::End;
    const std::string peer = format_endpoint(facts_.peer);
    // Tested before the error, so an expired idle limit is reported as an idle close whatever the
    // pump returned.
    if (idle.expired()) {
        facts_.end = End::IdleTimeout;
        increment(limit_metrics().idle_timeouts);
        if (facts_.route) {
            VG_DEBUG(TARGET, "closing idle connection", log::field("peer", peer), log::field("route", *facts_.route),
                     log::field("upstream", facts_.upstream), log::field("idle_secs", idle.limit().count()));
        } else {
            VG_DEBUG(TARGET, "closing idle connection", log::field("peer", peer),
                     log::field("upstream", facts_.upstream), log::field("idle_secs", idle.limit().count()));
        }
        return;
    }
    if (!ec) {
        facts_.end = End::Closed;
        return;
    }
    facts_.end = client_failed ? End::ClientReset : End::UpstreamReset;
    // The format string comes from the report at run time, so it must hold no more than the one
    // placeholder filled here.
    const std::string message = fmt::format(fmt::runtime(report.interrupted), ec.message());
    if (report.route_in_warnings) {
        VG_WARN(TARGET, message, log::field("peer", peer), log::field("route", route_->index),
                log::field("upstream", facts_.upstream));
    } else {
        VG_WARN(TARGET, message, log::field("peer", peer), log::field("upstream", facts_.upstream));
    }
}

}  // namespace vellumgate
