// The pump of a connection once both its sockets are connected and the
// upstream has its first bytes: a relay (proxy/relay.hpp) that takes shared
// ownership of the connection, so that the coroutine frames that got it
// there end. An idle connection then holds the connection object, its
// relay (with the client stream it pumps) and two readiness waits.
#pragma once

#include <memory>
#include <system_error>
#include <utility>

#include "common/tcp_stream.hpp"
#include "proxy/connection.hpp"
#include "proxy/counting_stream.hpp"
#include "proxy/idle.hpp"
#include "proxy/relay.hpp"

namespace vellumgate {

// The client side of a forwarded connection: its socket as it is.
class PlainClient {
public:
    using Stream = TcpStream;
    explicit PlainClient(Connection& conn) : stream_(conn.client()) {}
    TcpStream& stream() { return stream_; }

private:
    TcpStream stream_;
};

// The ends of a relayed connection: the client's stream, owned by `Client`
// (built from the connection and `client` arguments, with a `Stream` type and
// `stream()`), counted into the route's metrics and the connection's facts,
// and the upstream socket. When the pump ends, the connection's end is
// reported under `report` and its record finished.
template <class Client>
class ConnectionEnds {
public:
    template <class... Args>
    ConnectionEnds(std::shared_ptr<Connection> conn, const PathReport& report, Args&&... client)
        : conn_(std::move(conn)),
          report_(report),
          client_(*conn_, std::forward<Args>(client)...),
          server_(conn_->upstream()),
          counted_(client_.stream(), conn_->route().metrics->bytes_in, conn_->route().metrics->bytes_out,
                   conn_->facts().bytes_in, conn_->facts().bytes_out),
          idle_(conn_->client(), conn_->upstream(), conn_->idle_limit()) {}

    CountingStream<typename Client::Stream>& a() { return counted_; }
    TcpStream& b() { return server_; }
    IdleWatch* idle() { return &idle_; }
    void end(std::error_code failure) {
        conn_->end_pump(failure, counted_.failed(), idle_, report_);
        conn_->finish();
    }

private:
    std::shared_ptr<Connection> conn_;  // first in, last out: the streams borrow its sockets
    const PathReport& report_;
    Client client_;
    TcpStream server_;
    CountingStream<typename Client::Stream> counted_;
    IdleWatch idle_;
};

// Pumps `conn` both ways until both directions end, one fails or it is idle
// for its limit; splices when the settings say so and both streams can.
// Returns at once; call it on the connection's loop.
template <class Client, class... Args>
void relay_connection(std::shared_ptr<Connection> conn, const PathReport& report, Args&&... client) {
    conn->mark_relayed();
    const PumpSettings& settings = conn->state().pump;
    using Ends = ConnectionEnds<Client>;
    if constexpr (SplicingStream<CountingStream<typename Client::Stream>>) {
        if (settings.splice) {
            start_relay<detail::SpliceDirection, Ends>(settings.buffer_bytes, settings.pipe_bytes, std::move(conn),
                                                       report, std::forward<Args>(client)...);
            return;
        }
    }
    start_relay<detail::CopyDirection, Ends>(settings.buffer_bytes, settings.pipe_bytes, std::move(conn), report,
                                             std::forward<Args>(client)...);
}

}  // namespace vellumgate
