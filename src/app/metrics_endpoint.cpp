/*
 * Serves the metrics page over a minimal HTTP/1.1, one request per connection. An endless accept
 * loop starts a detached coroutine for each client; that coroutine reads the head under a
 * deadline, chooses a response by method and path, sends it and half-closes. The view and the
 * expected Authorization value are shared read-only between all connections through shared
 * pointers. A failed connection is logged and ends alone, without touching the accept loop.
 */
#include "app/metrics_endpoint.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include <array>

#include "app/http_head.hpp"
#include "common/deadline.hpp"
#include "common/io.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/runtime.hpp"
#include "common/tcp_stream.hpp"
#include "common/utf8.hpp"
#include "metrics/exposition.hpp"

namespace vellumgate {
namespace {

constexpr std::string_view TARGET = "vellumgate::metrics";
// Accept errors such as running out of descriptors tend to repeat at once; the pause keeps the
// loop from spinning and flooding the log.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{50};

constexpr std::string_view EXPOSITION_TYPE = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view TEXT_TYPE = "text/plain; charset=utf-8";
constexpr std::string_view HINT = "vellumgate\nmetrics at /metrics\n";

// Writes every byte, then half-closes. A peer that is already gone when we
// shut down is not an error: it has had everything we sent.
asio::awaitable<Status> send_and_half_close(asio::ip::tcp::socket& socket, std::string_view bytes) {
    // The bytes are only viewed, so the caller must keep them alive until this coroutine has
    // finished.
    TcpStream stream(socket);
    IoResult written = co_await stream.write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (written.ec) co_return Error::from(written.ec);
    std::error_code ec;
    // Closing only the sending side tells the peer that the response is over.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) co_return Error::from(ec);
    co_return Ok{};
}

asio::awaitable<Status> answer(asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point deadline,
                               const MetricsView& view, const std::optional<std::string>& expected_authorization) {
    Result<std::string> head = co_await read_request_head(socket, deadline);
    // A head that is late, too large or cut short gets no response; the connection just closes
    // with the error logged.
    if (!head) co_return std::move(head).error();
    const RequestHead request = parse_request_head(*head);
    const bool head_only = request.method == "HEAD";

    // The method is checked before the path, so a POST to an unknown path gets 405, not 404.
    if (request.method != "GET" && !head_only) {
        co_return co_await write_response(socket, 405, "Method Not Allowed", EXPOSITION_TYPE, {}, head_only);
    }
    if (request.path == "/") {
        co_return co_await write_response(socket, 200, "OK", TEXT_TYPE, HINT, head_only);
    }
    // Paths are compared exactly, and the parser has already removed the query: "/metrics?x=1"
    // matches, "/metrics/" gets 404.
    if (request.path == "/metrics") {
        // Only this path asks for credentials, and only if a value is configured. The check
        // precedes rendering, so a refused request costs no metrics work.
        if (expected_authorization && !auth_matches(*expected_authorization, request.authorization)) {
            co_return co_await send_and_half_close(socket, UNAUTHORIZED_RESPONSE);
        }
        // Rendered for HEAD as well, because its size goes into Content-Length.
        const std::string body = render_metrics(view);
        co_return co_await write_response(socket, 200, "OK", EXPOSITION_TYPE, body, head_only);
    }
    co_return co_await write_response(socket, 404, "Not Found", TEXT_TYPE, {}, head_only);
}

// Detached task body: the connection's outcome is already logged.
asio::awaitable<void> run_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                     std::shared_ptr<const MetricsView> view,
                                     std::shared_ptr<const std::optional<std::string>> expected_authorization) {
    (void)co_await handle_metrics_connection(std::move(socket), peer, std::move(view), std::move(expected_authorization));
}

}  // namespace

// Never returns on its own. The runtime is held by reference and must outlive this coroutine.
asio::awaitable<void> serve_metrics(asio::ip::tcp::acceptor listener, std::shared_ptr<const MetricsView> view,
                                    std::optional<std::string> expected_authorization,
                                    Runtime& runtime) {
    // One shared copy serves all connections and lives on in those still running if this coroutine
    // is destroyed.
    auto expected = std::make_shared<const std::optional<std::string>>(std::move(expected_authorization));
    asio::steady_timer pause(listener.get_executor());
    while (true) {
        asio::io_context& worker = runtime.next_worker();
        asio::ip::tcp::endpoint peer;
        // The accepted socket is tied to the chosen worker's context, and the connection is
        // spawned on that same worker, so its I/O completes there.
        auto [ec, socket] = co_await listener.async_accept(worker, peer, use_nothrow);
        if (ec) {
            VG_WARN(TARGET, fmt::format("metrics accept failed: {}", ec.message()));
            pause.expires_after(ACCEPT_RETRY_PAUSE);
            (void)co_await pause.async_wait(use_nothrow);
            continue;
        }
        asio::co_spawn(worker, run_connection(std::move(socket), peer, view, expected), asio::detached);
    }
}

// Takes its arguments by value, so the coroutine frame owns the socket and closes it at the end.
// Both pointers are dereferenced unchecked and must not be null.
asio::awaitable<Status> handle_metrics_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                                  std::shared_ptr<const MetricsView> view,
                                                  std::shared_ptr<const std::optional<std::string>> expected_authorization) {
    // Fixed once for the whole head: a client that sends a byte now and then does not gain time.
    const auto deadline = std::chrono::steady_clock::now() + REQUEST_HEAD_TIMEOUT;
    Status status = co_await answer(socket, deadline, *view, *expected_authorization);
    if (!status.ok()) {
        // Logged at debug level, since clients that disconnect early or send junk are ordinary
        // events.
        VG_DEBUG(TARGET, "metrics request failed: " + status.error().alternate(),
                 log::field("peer", format_endpoint(peer)));
    }
    co_return status;
}

asio::awaitable<Result<std::string>> read_request_head(asio::ip::tcp::socket& socket,
                                                       std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(socket.get_executor(), deadline);
    std::string buffer;
    buffer.reserve(REQUEST_READ_SIZE);
    std::array<char, REQUEST_READ_SIZE> chunk;
    // Each pass either adds at least one byte (ending past MAX_REQUEST_HEAD at
    // the latest) or ends the read, and the timer ends it at the deadline.
    while (true) {
        auto read = socket.async_read_some(asio::buffer(chunk), use_nothrow);
        auto received = co_await before_deadline(std::move(read), timer);
        // An empty result means that the deadline came before the read finished.
        if (!received) co_return Error("timed out reading request");
        auto [read_ec, n] = *received;
        // Even a client that sent part of a head and then closed ends up here, as a complete head
        // would have returned earlier.
        if (read_ec == asio::error::eof || (!read_ec && n == 0)) {
            co_return Error("connection closed before the request head was complete");
        }
        if (read_ec) co_return Error::from(read_ec).context("read request");
        // The loop goes on only with at most MAX_REQUEST_HEAD bytes held, so the buffer never
        // exceeds that plus one REQUEST_READ_SIZE.
        buffer.append(chunk.data(), n);

        const HeadScan scan = scan_request_head(buffer);
        if (scan.outcome == HeadScan::Outcome::Complete) {
            // Whatever follows the head is dropped. Decoding happens only now, so a character
            // split between two reads is whole again.
            co_return utf8_lossy(std::string_view(buffer).substr(0, scan.head_length));
        }
        if (scan.outcome == HeadScan::Outcome::TooLarge) {
            co_return Error(fmt::format("request head exceeds {} bytes", MAX_REQUEST_HEAD));
        }
    }
}

asio::awaitable<Status> write_response(asio::ip::tcp::socket& socket, int status, std::string_view reason,
                                       std::string_view content_type, std::string_view body, bool head_only) {
    // Content-Length gives the body's size even when the body is left out: HEAD on "/" reports the
    // 31 bytes of HINT and sends none of them.
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status, reason,
        content_type, body.size());
    if (!head_only) out.append(body);
    // The string lives in this coroutine's frame, so the view passed on stays valid until the send
    // is done.
    co_return co_await send_and_half_close(socket, out);
}

}  // namespace vellumgate
