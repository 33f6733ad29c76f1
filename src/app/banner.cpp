/*
 * Builds the start-up banner as one string, without printing it. The bound endpoint supplies both
 * the port and the address; the address is first made presentable, then turned into a host name
 * under the magic domain. Route lines are taken from the configuration in its order. The only
 * outside call is the caller's probe, made when the listen address is unspecified.
 */
#include "app/banner.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/listener.hpp"

namespace vellumgate {

std::string port_suffix(std::uint16_t port) { return port == 443 ? std::string() : fmt::format(":{}", port); }

asio::ip::address sample_ip(const asio::ip::address& listen, const OutboundProbe& probe) {
    if (!listen.is_unspecified()) return listen;
    const auto family = listen.is_v6() ? AddressFamily::V6 : AddressFamily::V4;
    if (probe) {
        // An answer of the other family would break the "same family" rule.
        if (auto found = probe(family); found && found->is_v6() == listen.is_v6()) return *found;
    }
    if (listen.is_v6()) return asio::ip::address_v6::loopback();
    return asio::ip::address_v4::loopback();
}

namespace {

// Fills `text` with spaces on the right to `width` characters (code points,
// not bytes); longer text is kept whole.
std::string pad_right(std::string_view text, std::size_t width) {
    std::size_t chars = 0;
    for (char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte
        // letter such as "é" takes one column.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    }
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

}  // namespace

std::string sample_host(const asio::ip::address& ip, std::string_view magic) {
    std::string text = ip.to_string();
    std::replace(text.begin(), text.end(), ip.is_v6() ? ':' : '.', '-');
    return fmt::format("{}.{}", text, magic);
}

std::string banner_text(const asio::ip::tcp::endpoint& local, const ProxyConfig& config, std::string_view magic,
                        const OutboundProbe& probe) {
    // Taken from the bound endpoint, so a configured port of 0 shows the port the system chose.
    const std::string port = port_suffix(local.port());
    std::string b;
    b += "\n";
    b += fmt::format("  vellumgate is listening on {}\n", format_endpoint(local));
    b += "  TLS is terminated here by you. Only handshake signing is delegated.\n";
    b += "\n";
    b += fmt::format("  Sample URL (point a {} magic host at this machine):\n", magic);
    b += fmt::format("      https://{}{}/\n", sample_host(sample_ip(local.address(), probe), magic), port);
    b += "\n";
    b += "  Routes:\n";
    for (const RouteConfig& route : config.routes) {
        const std::string sni = route.sni.display();
        if (route.mode == RouteMode::Passthrough) {
            b += fmt::format("      [{}] passthrough {} -> {}\n", route.index, pad_right(sni, 24), route.upstream);
        } else {
            b += fmt::format("      [{}] terminate  {} -> {}   e.g. https://{}{}/\n", route.index, pad_right(sni, 24),
                             route.upstream, sni, port);
        }
    }
    if (config.default_upstream)
        b += fmt::format("      [*] default (raw){:26}-> {}\n", "", *config.default_upstream);
    if (config.metrics_listen) {
        b += "\n";
        b += fmt::format("  Prometheus metrics: http://{}/metrics ({})\n", *config.metrics_listen,
                         config.metrics_basic_auth ? "basic auth" : "no auth");
    }
    b += "\n";
    b += "  Run `vellumgate --help` for all options.\n";
    b += "\n";
    return b;
}

}  // namespace vellumgate
