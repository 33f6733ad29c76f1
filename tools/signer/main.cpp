// vellumgate-signer: the reference RSP signer (development, tests, demonstrations).
// Start-up: options, logging, keys, socket; then one loop serves requests and
// signals until SIGINT or SIGTERM.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "key_set.hpp"
#include "options.hpp"
#include "request_handler.hpp"
#include "udp_server.hpp"

namespace vellumgate::signer {
namespace {

constexpr std::string_view LOG_TARGET = "vellumgate_signer";
// Makes co_await return the error code as part of a tuple instead of throwing it.
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;

std::string format_endpoint(const asio::ip::udp::endpoint& ep) {
    // Brackets keep the port apart from the colons of an IPv6 address, in the form
    // resolve_listen() accepts.
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Result<asio::ip::udp::endpoint> resolve_listen(asio::io_context& io, const std::string& text) {
    std::string host;
    std::string port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        // For [::1]:5300 the bracket closes at index 4, so the host is ::1 and the port starts at
        // index 6. A text that ends right after the bracket is refused before the next character
        // is read.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return Error("--listen " + text + ": expected [ADDRESS]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon separates the port, so the host part may itself contain colons.
        auto colon = text.rfind(':');
        if (colon == std::string::npos) return Error("--listen " + text + ": expected HOST:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    asio::ip::udp::resolver resolver(io);
    std::error_code ec;
    // numeric_service rules out service names, so the port has to be a number. A host name may
    // resolve to several addresses; the first one is used.
    auto results = resolver.resolve(host, port, asio::ip::udp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Error(ec ? ec.message() : "no address").context("resolve --listen " + text);
    return results.begin()->endpoint();
}

// The signer is a tool of its own: it reads its two logging variables
// itself, by the proxy's rules.
std::optional<std::string_view> env_value(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable gives nullopt and an empty one an empty view, so the two stay distinct.
    // The view points into the environment, not to a copy.
    return value ? std::optional<std::string_view>(value) : std::nullopt;
}

void log_keys(const KeySet& keys) {
    for (const auto& k : keys.keys()) {
        std::string names;
        for (const auto& n : k.dns_names) names += (names.empty() ? "" : ",") + n;
        // The id is padded to 16 hex digits: 255 shows as 00000000000000ff.
        VG_INFO(LOG_TARGET, "serving certificate", log::field("certificate_id", fmt::format("{:016x}", k.certificate_id)),
                log::quoted("names", names), log::quoted("chain", k.chain_path));
    }
}

// The references are to objects owned by run(), which keeps them alive while io.run() is working.
asio::awaitable<void> watch_signals(asio::io_context& io, asio::signal_set& signals, const Options& opts,
                                    RequestHandler& handler) {
    while (true) {
        auto [ec, signo] = co_await signals.async_wait(use_nothrow);
        if (ec) co_return;
        if (signo == SIGHUP) {
            // The new set is loaded in full before the handler gets it, so a broken file leaves
            // the old keys in service. Loading happens on the loop's thread and holds up its other
            // work until it finishes.
            auto keys = KeySet::load(opts.keys);
            if (!keys) {
                VG_WARN(LOG_TARGET, "reload failed, keeping the previous keys",
                        log::quoted("error", keys.error().alternate()));
                continue;
            }
            // This must come before the hand-over, which moves the set away.
            log_keys(**keys);
            handler.replace_keys(std::move(*keys));
            VG_INFO(LOG_TARGET, "reloaded keys", log::field("certificates", opts.keys.size()));
            continue;
        }
        VG_INFO(LOG_TARGET, "signer stopping", log::field("signal", signo == SIGINT ? "SIGINT" : "SIGTERM"));
        // Makes io.run() return, after which run() ends with status 0.
        io.stop();
        co_return;
    }
}

// Start-up failures go to stderr and give status 1. Keys are loaded before the socket is opened,
// so a bad file is reported without taking the port.
int run(int argc, char** argv) {
    auto parsed = parse_options(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "%s", parsed.error().fatal_report().c_str());
        return 1;
    }
    if (parsed->show_help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    const Options opts = std::move(*parsed);
    log::init(log::filter_or_info(env_value("VELLUMGATE_LOG")), log::color_unless(env_value("NO_COLOR")));

    auto keys = KeySet::load(opts.keys);
    if (!keys) {
        std::fprintf(stderr, "%s", keys.error().fatal_report().c_str());
        return 1;
    }

    asio::io_context io(1);
    // Block the signals before anything else can receive them: a SIGHUP
    // must never kill the signer once it has said it is listening.
    asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);

    auto endpoint = resolve_listen(io, opts.listen);
    if (!endpoint) {
        std::fprintf(stderr, "%s", endpoint.error().fatal_report().c_str());
        return 1;
    }
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    socket.open(endpoint->protocol(), ec);
    if (!ec) socket.bind(*endpoint, ec);
    if (ec) {
        std::fprintf(stderr, "%s",
                     Error(ec.message()).context("bind " + format_endpoint(*endpoint)).fatal_report().c_str());
        return 1;
    }
    // With port 0 the system chooses the port at bind, so the log line has to show the bound
    // endpoint rather than the requested one.
    auto bound = socket.local_endpoint(ec);
    // A burst of requests (a thousand handshakes at once) must queue, not be
    // dropped: ask for a large receive buffer (the kernel caps it at rmem_max).
    std::error_code buf_ec;
    // A failure lands in buf_ec and is ignored: the socket still works with the buffer it has.
    socket.set_option(asio::socket_base::receive_buffer_size(RECEIVE_BUFFER_BYTES), buf_ec);

    log_keys(**keys);
    RequestHandler handler(std::move(*keys), opts.tokens, opts.pow_bits);
    handler.set_garbage(opts.garbage);
    UdpServer server(std::move(socket), handler, opts.delay, opts.delay_percent);
    // The coroutines make progress only inside io.run(); datagrams that arrive earlier wait in the
    // bound socket.
    asio::co_spawn(io, server.run(), asio::detached);
    asio::co_spawn(io, watch_signals(io, signals, opts, handler), asio::detached);

    VG_INFO(LOG_TARGET, "signer listening", log::field("listen", format_endpoint(bound)),
            log::field("tokens", opts.tokens.size()),
            log::field("pow_bits", opts.pow_bits ? std::to_string(*opts.pow_bits) : std::string("off")),
            log::field("delay_ms", opts.delay.count()));
    if (opts.delay_percent < 100) VG_INFO(LOG_TARGET, "delaying a share of replies", log::field("percent", opts.delay_percent));
    if (opts.garbage != Garbage::Off)
        VG_WARN(LOG_TARGET, "answering garbage on purpose",
                log::field("mode", opts.garbage == Garbage::Datagram ? "datagram" : "signature"));
    io.run();
    return 0;
}

}  // namespace
}  // namespace vellumgate::signer

int main(int argc, char** argv) {
    try {
        return vellumgate::signer::run(argc, argv);
    } catch (const std::exception& e) {
        // Reached by exceptions rather than Result errors, for example from an asio call made
        // without an error code argument.
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
