// TLS handshake load client for loopback benchmarks of the proxy.
//
//   handshake_load --connect 127.0.0.1:PORT --burst N [--timeout S]
//   handshake_load --connect 127.0.0.1:PORT --rate C --seconds T
//   common: [--sni NAME] [--tls 1.2|1.3] [--request-bytes N] [--threads K]
//           [--no-resume | --resume] [--ping]
//   --hold (burst only): after its handshake each connection sends "ping\n",
//   waits for those 5 bytes to come back (an echoing upstream) and then stays
//   open and idle; the program prints "holding N connections" and keeps them
//   until its standard input ends. For measuring idle connections.
//   --in-flight K (burst only): at most K connections of a thread at once,
//   the next starting as one finishes.
//   --outcomes FILE: at the end, one line per finished connection, in order
//   of its end: "START_MS END_MS ok" or "START_MS END_MS failed ERROR", the
//   times in milliseconds since the Unix epoch (to line up with events that
//   a script stamps with `date +%s%3N`).
//   --ping (rate only): after its handshake each connection makes the --hold
//   round trip ("ping\n" to an echoing upstream and back), then closes.
//   --resume (rate only; implies --ping): each in-flight slot offers the
//   session of its previous connection (the ticket read before the ping's
//   echo) and the program reports how many handshakes resumed.
//
// Burst mode opens N connections at once and reports how long all of their
// handshakes took; rate mode keeps C connections in flight for T seconds and
// reports handshakes per second. Without --resume every connection does a
// full handshake: no tickets, no session reuse. With --request-bytes N > 0
// each connection also sends a GET padded to N bytes and reads the response
// to the end.
//
// One io_context per thread; each connection is a coroutine that drives
// OpenSSL over its non-blocking socket (SSL_set_fd) and waits on readiness, so
// thousands of handshakes cost a few kilobytes each and no thread.
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const { F(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Free<SSL_free>>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, Free<SSL_SESSION_free>>;

constexpr std::size_t max_error_texts = 3;
constexpr std::size_t read_buffer_bytes = 16 * 1024;

// ---- options ----------------------------------------------------------------

struct Options {
    tcp::endpoint target;
    std::string sni = "localhost";
    int tls_version = TLS1_3_VERSION;
    std::size_t request_bytes = 0;
    unsigned threads = 1;
    std::size_t burst = 0;      // burst mode when > 0
    std::size_t rate = 0;       // rate mode when > 0: connections in flight
    double seconds = 0;         // rate mode duration
    double timeout = 30;        // overall bound
    bool hold = false;          // burst: keep the connections open, idle
    bool ping = false;          // rate: one echoed round trip per connection
    bool resume = false;        // rate: offer the slot's previous session
    std::size_t in_flight = 0;  // burst: at most this many at once per thread (0: all)
    std::string outcomes;       // set: write every connection's outcome there
};

constexpr std::string_view usage =
    "usage: handshake_load --connect 127.0.0.1:PORT (--burst N [--timeout S] | --rate C --seconds T)\n"
    "                      [--sni NAME] [--tls 1.2|1.3] [--request-bytes N] [--threads K] [--no-resume] [--hold]\n"
    "                      [--in-flight K] [--outcomes FILE] [--ping] [--resume]\n";

[[noreturn]] void usage_error(std::string_view what) {
    std::fprintf(stderr, "handshake_load: %.*s\n%.*s", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(usage.size()), usage.data());
    std::exit(2);
}

template <class T>
T parse_number(std::string_view name, std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) usage_error(fmt::format("bad value for {}: {}", name, text));
    return value;
}

// Only loopback targets: this tool is a load generator and must never point
// at anything beyond this machine.
tcp::endpoint parse_loopback(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) usage_error("--connect needs HOST:PORT");
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec || !address.is_loopback()) usage_error(fmt::format("--connect must be a loopback address, not {}", host));
    auto port = parse_number<std::uint16_t>("--connect port", text.substr(colon + 1));
    if (port == 0) usage_error("--connect port must not be 0");
    return {address, port};
}

Options parse_options(int argc, char** argv) {
    Options o;
    bool have_target = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--no-resume") continue;  // the default; accepted for clarity
        if (arg == "--ping" || arg == "--resume") {
            o.ping = true;  // a resumed session needs its ticket read, which the echo waits for
            o.resume = o.resume || arg == "--resume";
            continue;
        }
        if (arg == "--hold") {
            o.hold = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage.data(), stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) usage_error(fmt::format("{} needs a value", arg));
        std::string_view value = argv[++i];
        if (arg == "--connect") {
            o.target = parse_loopback(value);
            have_target = true;
        } else if (arg == "--sni") {
            o.sni = value;
        } else if (arg == "--tls") {
            if (value == "1.2") o.tls_version = TLS1_2_VERSION;
            else if (value == "1.3") o.tls_version = TLS1_3_VERSION;
            else usage_error("--tls is 1.2 or 1.3");
        } else if (arg == "--request-bytes") {
            o.request_bytes = parse_number<std::size_t>(arg, value);
        } else if (arg == "--threads") {
            o.threads = parse_number<unsigned>(arg, value);
        } else if (arg == "--burst") {
            o.burst = parse_number<std::size_t>(arg, value);
        } else if (arg == "--rate") {
            o.rate = parse_number<std::size_t>(arg, value);
        } else if (arg == "--seconds") {
            o.seconds = parse_number<double>(arg, value);
        } else if (arg == "--in-flight") {
            o.in_flight = parse_number<std::size_t>("--in-flight", value);
        } else if (arg == "--outcomes") {
            o.outcomes = value;
        } else if (arg == "--timeout") {
            o.timeout = parse_number<double>(arg, value);
        } else {
            usage_error(fmt::format("unknown option {}", arg));
        }
    }
    if (!have_target) usage_error("--connect is required");
    if (o.hold && (o.burst == 0 || o.request_bytes > 0)) usage_error("--hold goes with --burst and no request");
    if ((o.burst > 0) == (o.rate > 0)) usage_error("choose one of --burst N or --rate C");
    if (o.ping && (o.rate == 0 || o.request_bytes > 0)) usage_error("--ping and --resume go with --rate and no request");
    if (o.rate > 0 && !(o.seconds > 0 && o.seconds <= 3600)) usage_error("--rate needs --seconds in (0, 3600]");
    if (!(o.timeout > 0 && o.timeout <= 3600)) usage_error("--timeout must be in (0, 3600]");
    if (o.threads == 0 || o.threads > 64) usage_error("--threads must be 1..64");
    if (o.burst > 1'000'000 || o.rate > 100'000) usage_error("connection count too large");
    return o;
}

// GET / with a padding header so that the whole request is exactly `total`
// bytes, or the bare request when `total` is smaller than that.
std::string make_request(std::string_view host, std::size_t total) {
    std::string head = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", host);
    constexpr std::string_view pad_name = "X-Pad: ";
    std::size_t fixed = head.size() + pad_name.size() + 2 + 2;  // pad line's CRLF, final CRLF
    if (total > fixed) head += fmt::format("{}{}\r\n", pad_name, std::string(total - fixed, 'a'));
    return head + "\r\n";
}

// ---- one connection ---------------------------------------------------------

void add_distinct(std::vector<std::string>& texts, std::string text) {
    if (texts.size() < max_error_texts && std::find(texts.begin(), texts.end(), text) == texts.end())
        texts.push_back(std::move(text));
}

// One finished connection, for --outcomes.
struct Outcome {
    std::int64_t start_ms;
    std::int64_t end_ms;
    std::string error;  // empty: it succeeded
};

std::int64_t epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Shared per loop: the context every connection uses and the tallies of its
// outcomes. Only the loop's own thread touches it while the loop runs.
struct Loop {
    asio::io_context io{1};
    SSL_CTX* ctx = nullptr;  // borrowed; outlives every loop
    const Options* options = nullptr;
    const std::string* request = nullptr;
    std::vector<char> read_buffer = std::vector<char>(read_buffer_bytes);
    std::size_t ok = 0;
    std::size_t failed = 0;
    std::size_t resumed = 0;  // handshakes that reused an offered session
    std::size_t pending = 0;          // burst connections not yet finished
    std::vector<std::string> errors;  // first distinct texts
    Clock::time_point last_finish{};
    std::vector<double> latencies_ms;  // each successful connection, start to end
    std::vector<Outcome> outcomes;     // --outcomes only
    // --hold: the idle connections, kept open until the program ends.
    std::vector<std::pair<std::unique_ptr<tcp::socket>, SslPtr>> held;

    void fail(std::string text) {
        ++failed;
        add_distinct(errors, std::move(text));
    }
};

std::string openssl_error_text(int ssl_error) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return text;
    }
    if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) return std::strerror(errno);
    if (ssl_error == SSL_ERROR_ZERO_RETURN || ssl_error == SSL_ERROR_SYSCALL) return "connection closed by peer";
    return fmt::format("SSL error {}", ssl_error);
}

// Result of driving one OpenSSL call to completion over the socket.
struct Step {
    int n = 0;             // the call's positive return value on success
    bool closed = false;   // peer closed cleanly (close_notify or EOF)
    std::string error;     // non-empty on failure

    static Step done(int n) { return {n, false, {}}; }
    static Step peer_closed() { return {0, true, {}}; }
    static Step failure(std::string text) { return {0, false, std::move(text)}; }
};

// Repeats `call` until it succeeds or fails for good, waiting for the socket
// to become readable or writable as OpenSSL asks. The loop ends by progress or
// by the overall deadline, which stops the io_context.
template <class Call>
asio::awaitable<Step> drive(tcp::socket& socket, SSL* ssl, Call call) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = call();
        if (r > 0) co_return Step::done(r);
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) co_return Step::peer_closed();
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return Step::failure(openssl_error_text(e));
        auto direction = e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
        auto [ec] = co_await socket.async_wait(direction, use_nothrow);
        if (ec) co_return Step::failure(ec.message());
    }
}

// Sends the request and reads the response until the peer closes. Returns an
// error text, empty on success (a 2xx status line followed by a clean end).
asio::awaitable<std::string> exchange(Loop& loop, tcp::socket& socket, SSL* ssl) {
    const std::string& request = *loop.request;
    for (std::size_t sent = 0; sent < request.size();) {
        int chunk = static_cast<int>(std::min<std::size_t>(request.size() - sent, 1 << 20));
        Step s = co_await drive(socket, ssl, [&] { return SSL_write(ssl, request.data() + sent, chunk); });
        if (!s.error.empty()) co_return "write: " + s.error;
        if (s.closed) co_return "write: connection closed by peer";
        sent += static_cast<std::size_t>(s.n);
    }
    // Status line "HTTP/1.1 200": only its first bytes are kept.
    char status[12] = {};
    std::size_t have = 0;
    for (;;) {
        char* buffer = loop.read_buffer.data();  // shared per loop: consumed before the next wait
        Step s = co_await drive(socket, ssl, [&] {
            return SSL_read(ssl, buffer, static_cast<int>(loop.read_buffer.size()));
        });
        if (!s.error.empty()) co_return "read: " + s.error;
        if (s.closed) break;
        auto take = std::min(sizeof status - have, static_cast<std::size_t>(s.n));
        std::memcpy(status + have, buffer, take);
        have += take;
    }
    std::string_view line(status, have);
    if (have < sizeof status || !line.starts_with("HTTP/1.") || line[9] != '2')
        co_return fmt::format("bad response \"{}\"", line);
    co_return std::string{};
}

// --hold: one small round trip through the proxy to an echoing upstream, so
// that the connection has carried data both ways before it goes idle.
asio::awaitable<std::string> ping(Loop& loop, tcp::socket& socket, SSL* ssl) {
    static constexpr std::string_view line = "ping\n";
    Step s = co_await drive(socket, ssl, [&] { return SSL_write(ssl, line.data(), static_cast<int>(line.size())); });
    if (!s.error.empty()) co_return "write: " + s.error;
    if (s.closed) co_return "write: connection closed by peer";
    for (std::size_t got = 0; got < line.size();) {
        char* buffer = loop.read_buffer.data();
        s = co_await drive(socket, ssl, [&] { return SSL_read(ssl, buffer, static_cast<int>(line.size() - got)); });
        if (!s.error.empty()) co_return "read: " + s.error;
        if (s.closed) co_return "read: connection closed by peer";
        got += static_cast<std::size_t>(s.n);
    }
    co_return std::string{};
}

// `session`: null, or the slot's session to offer (--resume), replaced by
// this connection's once its ticket has been read.
asio::awaitable<std::string> one_connection(Loop& loop, SslSessionPtr* session) {
    const Options& o = *loop.options;
    tcp::socket socket(loop.io);
    auto [ec] = co_await socket.async_connect(o.target, use_nothrow);
    if (ec) co_return "connect: " + ec.message();
    socket.set_option(tcp::no_delay(true), ec);
    socket.native_non_blocking(true, ec);  // OpenSSL reads the fd directly
    if (ec) co_return "non-blocking: " + ec.message();

    SslPtr ssl(SSL_new(loop.ctx));
    if (!ssl) co_return "SSL_new failed";
    // The socket keeps the descriptor: SSL_set_fd's BIO does not close it.
    if (SSL_set_fd(ssl.get(), socket.native_handle()) != 1) co_return "SSL_set_fd failed";
    SSL_set_tlsext_host_name(ssl.get(), o.sni.c_str());
    SSL_set_connect_state(ssl.get());
    if (session && *session) SSL_set_session(ssl.get(), session->get());

    Step hs = co_await drive(socket, ssl.get(), [&] { return SSL_do_handshake(ssl.get()); });
    if (!hs.error.empty()) co_return "handshake: " + hs.error;
    if (hs.closed) co_return "handshake: connection closed by peer";
    if (session && SSL_session_reused(ssl.get())) ++loop.resumed;

    if (!loop.request->empty()) {
        std::string error = co_await exchange(loop, socket, ssl.get());
        if (!error.empty()) co_return error;
    }
    if (o.hold) {
        std::string error = co_await ping(loop, socket, ssl.get());
        if (!error.empty()) co_return error;
        loop.held.emplace_back(std::make_unique<tcp::socket>(std::move(socket)), std::move(ssl));
        co_return std::string{};
    }
    if (o.ping) {
        // TLS 1.3 tickets come before the echo, so the session is resumable
        // now when the server issued one.
        std::string error = co_await ping(loop, socket, ssl.get());
        if (!error.empty()) co_return error;
        SslSessionPtr next(SSL_get1_session(ssl.get()));
        if (session && next && SSL_SESSION_is_resumable(next.get())) *session = std::move(next);
    }
    // Best effort close_notify; the socket closes right after either way.
    ERR_clear_error();
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    co_return std::string{};
}

asio::awaitable<void> record_one(Loop& loop, SslSessionPtr* session = nullptr) {
    const auto began = Clock::now();
    const std::int64_t began_ms = loop.options->outcomes.empty() ? 0 : epoch_ms();
    std::string error = co_await one_connection(loop, session);
    if (!loop.options->outcomes.empty()) loop.outcomes.push_back({began_ms, epoch_ms(), error});
    if (error.empty()) {
        ++loop.ok;
        loop.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    } else {
        loop.fail(std::move(error));
    }
    loop.last_finish = Clock::now();
}

// ---- modes ------------------------------------------------------------------

// Burst: one connection of this loop's share; the last one to finish cancels
// the deadline so that the loop runs out of work.
asio::awaitable<void> burst_one(Loop& loop, asio::steady_timer& deadline) {
    co_await record_one(loop);
    if (--loop.pending == 0) deadline.cancel();
}

// Burst with --in-flight: one slot, running connections one after another
// while the thread's share has some left to start.
asio::awaitable<void> burst_slot(Loop& loop, asio::steady_timer& deadline, std::size_t& to_start) {
    while (to_start > 0) {
        --to_start;
        co_await burst_one(loop, deadline);
    }
}

// Rate: one of this loop's in-flight slots, reconnecting until `end`.
asio::awaitable<void> rate_slot(Loop& loop, Clock::time_point end) {
    SslSessionPtr session;  // --resume: the last resumable session of this slot
    while (Clock::now() < end) co_await record_one(loop, loop.options->resume ? &session : nullptr);
}

void raise_fd_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

SslCtxPtr make_client_ctx(const Options& o) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return ctx;
    SSL_CTX_set_min_proto_version(ctx.get(), o.tls_version);
    SSL_CTX_set_max_proto_version(ctx.get(), o.tls_version);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // test certificates are self-signed
    // A TCP close after the response ends it like close_notify would: the
    // request says "Connection: close" and the status line is checked.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Without --resume every connection a full handshake: no tickets, no
    // client session cache. With it each slot keeps its own session.
    if (!o.resume) SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    return ctx;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    // A connection the proxy closes is a failed handshake, not the end of the run.
    std::signal(SIGPIPE, SIG_IGN);
    raise_fd_limit();
    SslCtxPtr ctx = make_client_ctx(o);
    if (!ctx) {
        std::fprintf(stderr, "handshake_load: SSL_CTX_new failed\n");
        return 1;
    }
    const std::string request = o.request_bytes > 0 ? make_request(o.sni, o.request_bytes) : std::string{};
    const bool burst = o.burst > 0;
    const std::size_t total = burst ? o.burst : o.rate;
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(o.threads, total));

    std::vector<std::unique_ptr<Loop>> loops;
    for (unsigned t = 0; t < threads; ++t) {
        auto loop = std::make_unique<Loop>();
        loop->ctx = ctx.get();
        loop->options = &o;
        loop->request = &request;
        loops.push_back(std::move(loop));
    }

    const auto bound = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(burst ? o.timeout : o.seconds));
    std::latch go(threads + 1);
    Clock::time_point start;
    std::vector<std::size_t> timed_out(threads, 0);
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            std::size_t share = total / threads + (t < total % threads ? 1 : 0);
            workers.emplace_back([&, t, share] {
                Loop& loop = *loops[t];
                go.arrive_and_wait();
                asio::steady_timer deadline(loop.io, start + bound);
                deadline.async_wait([&loop](std::error_code ec) {
                    if (!ec) loop.io.stop();  // leave whatever is still in flight
                });
                std::size_t to_start = share;
                if (burst && o.in_flight > 0) {
                    loop.pending = share;
                    for (std::size_t i = 0; i < std::min(share, o.in_flight); ++i)
                        asio::co_spawn(loop.io, burst_slot(loop, deadline, to_start), asio::detached);
                } else if (burst) {
                    loop.pending = share;  // all connects are issued as soon as the loop runs
                    for (std::size_t i = 0; i < share; ++i)
                        asio::co_spawn(loop.io, burst_one(loop, deadline), asio::detached);
                } else {
                    for (std::size_t i = 0; i < share; ++i)
                        asio::co_spawn(loop.io, rate_slot(loop, start + bound), asio::detached);
                }
                loop.io.run();
                if (burst) timed_out[t] = loop.pending;
            });
        }
        start = Clock::now();
        go.arrive_and_wait();
    }  // joins the workers

    std::size_t ok = 0, failed = 0, resumed = 0;
    Clock::time_point finish = start;
    std::vector<std::string> errors;
    std::vector<double> latencies;
    std::vector<Outcome> outcomes;
    for (unsigned t = 0; t < threads; ++t) {
        outcomes.insert(outcomes.end(), loops[t]->outcomes.begin(), loops[t]->outcomes.end());
        const Loop& loop = *loops[t];
        latencies.insert(latencies.end(), loop.latencies_ms.begin(), loop.latencies_ms.end());
        ok += loop.ok;
        resumed += loop.resumed;
        failed += loop.failed + timed_out[t];
        finish = std::max(finish, loop.last_finish);
        if (timed_out[t] > 0) finish = std::max(finish, start + bound);
        for (const auto& e : loop.errors) add_distinct(errors, e);
        if (timed_out[t] > 0) add_distinct(errors, fmt::format("not finished within {} s", o.timeout));
    }
    // Held connections outlive their loops' io_contexts: their sockets are
    // closed by hand, not by a destroyed service.
    std::vector<std::pair<int, SslPtr>> held_connections;
    for (auto& loop : loops) {
        for (auto& [socket, ssl] : loop->held) held_connections.emplace_back(socket->release(), std::move(ssl));
    }
    // Frames still suspended at a deadline go with their io_context, before
    // the SSL_CTX they borrow.
    loops.clear();

    if (burst) {
        double secs = std::chrono::duration<double>(finish - start).count();
        fmt::print("burst: {}/{} handshakes completed in {:.3f} s ({} failed)\n", ok, total, secs, failed);
    } else {
        fmt::print("rate: {} handshakes in {} s = {:.0f} hs/s ({} failed)\n", ok, o.seconds, ok / o.seconds, failed);
        if (o.resume) fmt::print("resumed: {} of {} handshakes\n", resumed, ok);
        if (!latencies.empty()) {
            std::sort(latencies.begin(), latencies.end());
            auto at = [&](double q) {
                return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
            };
            fmt::print("latency: p50 {:.1f} ms, p90 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms\n", at(0.5), at(0.9),
                       at(0.99), latencies.back());
        }
    }
    for (const auto& e : errors) fmt::print("  error: {}\n", e);
    std::fflush(stdout);
    if (!o.outcomes.empty()) {
        std::stable_sort(outcomes.begin(), outcomes.end(),
                         [](const Outcome& a, const Outcome& b) { return a.end_ms < b.end_ms; });
        std::FILE* f = std::fopen(o.outcomes.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "handshake_load: cannot write %s\n", o.outcomes.c_str());
            return 1;
        }
        for (const auto& x : outcomes) {
            if (x.error.empty()) fmt::print(f, "{} {} ok\n", x.start_ms, x.end_ms);
            else fmt::print(f, "{} {} failed {}\n", x.start_ms, x.end_ms, x.error);
        }
        std::fclose(f);
    }
    if (o.hold) {
        // The held connections are in `held_connections`; keep them until
        // standard input ends (the caller closes it once it has measured).
        fmt::print("holding {} connections\n", ok);
        std::fflush(stdout);
        char sink[256];
        while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
        }
    }
    for (auto& [fd, ssl] : held_connections) {
        ssl.reset();
        ::close(fd);
    }
    return failed == 0 && ok > 0 ? 0 : 1;
}
