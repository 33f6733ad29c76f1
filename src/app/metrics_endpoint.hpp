// The metrics HTTP endpoint: one request per connection, GET /metrics
// (optionally behind Basic auth) and a hint on GET /.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "metrics/exposition.hpp"

namespace vellumgate {

class Runtime;

// The whole request head must arrive within this time of the handler's start.
inline constexpr std::chrono::seconds REQUEST_HEAD_TIMEOUT{10};
// Size of one read from the socket.
inline constexpr std::size_t REQUEST_READ_SIZE = 512;

// Runs forever on a worker loop; each connection is handled on the next
// worker. `expected_authorization` is "Basic <base64(user:password)>".
asio::awaitable<void> serve_metrics(asio::ip::tcp::acceptor listener, std::shared_ptr<const MetricsView> view,
                                    std::optional<std::string> expected_authorization,
                                    Runtime& runtime);

// Reads one request and answers it. Every failure is logged here at DEBUG
// with the peer's address, and returned.
asio::awaitable<Status> handle_metrics_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                                  std::shared_ptr<const MetricsView> view,
                                                  std::shared_ptr<const std::optional<std::string>> expected_authorization);

// Reads until the end of the request head (CR LF CR LF) or `deadline`.
asio::awaitable<Result<std::string>> read_request_head(asio::ip::tcp::socket& socket,
                                                       std::chrono::steady_clock::time_point deadline);

// Writes the status line, Content-Type, Content-Length (the body's full length
// even when `head_only`), "Connection: close" and, unless `head_only`, the
// body; then half-closes the connection.
asio::awaitable<Status> write_response(asio::ip::tcp::socket& socket, int status, std::string_view reason,
                                       std::string_view content_type, std::string_view body, bool head_only);

// The response to /metrics without valid credentials, byte for byte.
inline constexpr std::string_view UNAUTHORIZED_RESPONSE =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"metrics\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace vellumgate
