#include "proxy/forward.hpp"

#include "common/tcp_stream.hpp"
#include "proxy/connection.hpp"
#include "proxy/idle.hpp"
#include "proxy/pump.hpp"

namespace vellumgate {
namespace {

// Connects and writes the buffered client bytes. Its own coroutine so that
// what it needs is freed before the (possibly long) pump starts.
asio::awaitable<Status> open_and_replay(Connection& conn) {
    if (Status opened = co_await conn.open_upstream(FORWARD_REPORT); !opened) co_return std::move(opened);
    // The first bytes move into the write and are freed there.
    if (std::error_code ec = co_await conn.send_first(conn.take_first_bytes())) co_return Error::from(ec);
    co_return Ok{};
}

}  // namespace

asio::awaitable<Status> raw_forward(Connection& conn) {
    if (Status opened = co_await open_and_replay(conn); !opened) co_return std::move(opened).error();
    TcpStream server(conn.upstream());
    TcpStream client(conn.client());
    ConnectionFacts& facts = conn.facts();
    RouteMetrics& metrics = *conn.route().metrics;
    CountingStream counted(client, metrics.bytes_in, metrics.bytes_out, facts.bytes_in, facts.bytes_out);
    IdleWatch idle(conn.client(), conn.upstream(), conn.idle_limit());
    std::error_code ec = co_await relay(counted, server, conn.state().pump, &idle);
    conn.end_pump(ec, counted.failed(), idle, FORWARD_REPORT);
    co_return Ok{};
}

}  // namespace vellumgate
