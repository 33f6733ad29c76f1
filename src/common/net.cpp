/*
 * Turns "host:port" text into endpoints and endpoints back into text. Literal addresses go through
 * split_host_port and then asio's address parsers, with no name lookup; host names go to
 * getaddrinfo, whose answers are copied into asio endpoints. Nothing here keeps state between
 * calls.
 */
#include "common/net.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace vellumgate {
namespace {

// A template because asio's TCP and UDP endpoints are distinct types with the same accessors.
template <class Endpoint>
std::string endpoint_text(const Endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    HostPort out;
    std::string_view host = text.substr(0, colon);
    out.host_written = !host.empty();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    out.host = std::string(host);
    // A view into the caller's text, unlike the copied host, so it is valid only as long as that
    // text.
    out.port_text = text.substr(colon + 1);
    unsigned port = 0;
    const char* first = out.port_text.data();
    const char* last = first + out.port_text.size();
    auto [end, ec] = std::from_chars(first, last, port);
    // The whole text must be digits: "[::1]" splits at its last colon into "[:" and "1]", and
    // parsing stops at the bracket, leaving port unset. So does 65536.
    if (!out.port_text.empty() && ec == std::errc{} && end == last && port <= 65535)
        out.port = static_cast<std::uint16_t>(port);
    return out;
}

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
    auto split = split_host_port(text);
    // Past this check text holds a colon, so front() below has a character to read.
    if (!split || !split->port) return std::nullopt;
    // Brackets are required around an IPv6 literal and allowed nowhere else.
    const bool bracketed = text.front() == '[';
    asio::error_code ec;
    if (bracketed) {
        auto v6 = asio::ip::make_address_v6(split->host, ec);
        if (ec) return std::nullopt;
        return asio::ip::tcp::endpoint(v6, *split->port);
    }
    auto v4 = asio::ip::make_address_v4(split->host, ec);
    if (ec) return std::nullopt;
    return asio::ip::tcp::endpoint(v4, *split->port);
}

Result<std::vector<asio::ip::tcp::endpoint>> lookup_host(const std::string& host, std::uint16_t port,
                                                         LookupKind kind) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from repeating an address for each type.
    hints.ai_socktype = kind == LookupKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = kind == LookupKind::Stream ? AI_ADDRCONFIG : 0;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    // EAI_SYSTEM leaves the cause in errno, so a stale value is cleared first.
    errno = 0;
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return Error(rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc));
    std::vector<asio::ip::tcp::endpoint> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        asio::ip::tcp::endpoint ep;
        // The copy also sets the family, from which asio derives the endpoint's size; the family
        // check above ensures the address fits.
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        out.push_back(ep);
    }
    freeaddrinfo(list);
    return out;
}

std::string format_endpoint(const asio::ip::tcp::endpoint& ep) { return endpoint_text(ep); }
std::string format_endpoint(const asio::ip::udp::endpoint& ep) { return endpoint_text(ep); }

void set_nodelay(asio::ip::tcp::socket& socket) {
    // Passing an error code selects the overload that does not throw.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace vellumgate
