/*
 * Reads the PROXY header at the start of a connection and converts parsed addresses back to asio
 * endpoints. Each pass waits for the socket under the deadline, appends at most one chunk and
 * parses the whole buffer again from its start. On success only the header is removed, so bytes
 * that arrived behind it stay in the buffer for the next reader.
 */
#include "proxy/proxy_header_reader.hpp"

#include <asio.hpp>

#include <algorithm>

#include "common/deadline.hpp"
#include "common/io.hpp"

namespace vellumgate {
namespace {

// Bytes asked of the socket per read: a whole version 1 line, or a common
// version 2 header with its TLVs, in one read.
constexpr std::size_t HEADER_READ_CHUNK = 512;

}  // namespace

asio::awaitable<ProxyHeaderOutcome> read_proxy_header(asio::ip::tcp::socket& socket, std::vector<std::uint8_t>& buffer,
                                                      std::chrono::steady_clock::time_point deadline) {
    using Kind = ProxyHeaderOutcome::Kind;
    auto invalid = [](std::string reason) { return ProxyHeaderOutcome{Kind::Invalid, std::nullopt, std::move(reason)}; };

    std::error_code ec;
    // Readiness can be reported with nothing left to read; a blocking read_some would then stall
    // the whole loop. The socket stays non-blocking afterwards.
    socket.non_blocking(true, ec);
    if (ec) co_return invalid("read PROXY protocol header: " + ec.message());
    // Made once, outside the loop, so a client that sends a byte at a time does not extend its
    // deadline.
    asio::steady_timer timer(socket.get_executor(), deadline);

    // The buffer never holds more than the largest header plus one chunk:
    // the parser refuses a header longer than that before more is read.
    while (true) {
        auto ready = co_await before_deadline(socket.async_wait(asio::socket_base::wait_read, use_nothrow), timer);
        if (!ready) co_return invalid("timed out waiting for PROXY protocol header");
        if (auto [wec] = *ready; wec) co_return invalid("read PROXY protocol header: " + wec.message());

        const std::size_t old_size = buffer.size();
        buffer.resize(old_size + HEADER_READ_CHUNK);
        const std::size_t n = socket.read_some(asio::buffer(buffer.data() + old_size, HEADER_READ_CHUNK), ec);
        // Cuts the unused part of the chunk before any error check, so no exit leaves padding in
        // the buffer. With 100 bytes held and 30 read, it grows to 612 and shrinks to 130; a
        // failed read has n at 0 and restores 100.
        buffer.resize(old_size + n);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec == asio::error::eof) co_return invalid("connection closed before the PROXY protocol header was complete");
        if (ec) co_return invalid("read PROXY protocol header: " + ec.message());

        ProxyHeaderParse parsed = parse_proxy_header(buffer);
        switch (parsed.kind) {
            case ProxyHeaderParse::Kind::NeedMore:
                // Leaves only the switch; the loop goes on to wait for more.
                break;
            case ProxyHeaderParse::Kind::Invalid:
                co_return invalid(std::move(parsed.reason));
            case ProxyHeaderParse::Kind::Done:
                // With 40 bytes buffered and 28 consumed, the last 12 move to the front.
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(parsed.consumed));
                co_return ProxyHeaderOutcome{Kind::Done, parsed.addresses, {}};
        }
    }
}

asio::ip::tcp::endpoint to_tcp_endpoint(const ProxyEndpoint& endpoint) {
    if (endpoint.v6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(endpoint.address.begin(), endpoint.address.end(), bytes.begin());
        return {asio::ip::address_v6(bytes), endpoint.port};
    }
    asio::ip::address_v4::bytes_type bytes;
    // Only the first four bytes of the address array are meaningful for IPv4.
    std::copy(endpoint.address.begin(), endpoint.address.begin() + 4, bytes.begin());
    return {asio::ip::address_v4(bytes), endpoint.port};
}

}  // namespace vellumgate
