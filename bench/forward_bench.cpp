// Raw-forwarding benchmark. Runs the proxy's real accept loop and connection
// tasks in a child process (this program with "serve"), and from the parent
// measures in one run:
//   - one stream's throughput through the proxy against a direct loopback
//     connection, for a non-TLS client (default upstream) and for a
//     passthrough route (ClientHello first, then the stream);
//   - the proxy's CPU seconds per GB moved (utime + stime of the child);
//   - the proxy's resident memory per idle forwarded connection (VmRSS
//     before and after opening 2,000 connections through it).
//
//   forward_bench [--gib N] [--idle N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "proxy/accept.hpp"
#include "proxy/route.hpp"
#include "proxy/upstream_pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vellumgate;

// Appends the text of whatever errno holds, so nothing that may change errno belongs between the
// failing call and this one. It never returns, and callers carry on as if their call succeeded.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "forward_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Hands the kernel-chosen port back through `port`; the caller owns the returned descriptor, which
// is left in blocking mode.
int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroing also leaves sin_port at 0, which asks bind for a free port; getsockname then reads
    // back the one chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) die("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// TCP_NODELAY is set before anything is sent, so a preamble of a few bytes leaves at once instead
// of waiting for more data.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Polls first because a blocking accept would hang the benchmark if the proxy never opened its
// upstream connection. Anything but exactly one ready descriptor, a timeout included, ends the
// program.
int accept_within(int listener, int timeout_ms) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) die("accept timed out");
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) die("accept");
    return fd;
}

// send may take only part of the data, so this advances until all n bytes are handed to the
// kernel. With n == 0 it does nothing.
void send_all(int fd, const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) die("send");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Each recv is capped at what is still owed, so bytes after the first n stay in the socket. An end
// of stream before that is fatal.
void read_exact(int fd, std::size_t n) {
    char buf[256];
    while (n > 0) {
        ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        if (r <= 0) die("read_exact");
        n -= static_cast<std::size_t>(r);
    }
}

// A minimal single-record ClientHello naming `host`.
std::vector<std::uint8_t> client_hello(const std::string& host) {
    // Appends n as two bytes, high byte first, as TLS lengths are sent: 18 becomes 0, 18.
    auto u16 = [](std::vector<std::uint8_t>& v, std::size_t n) {
        v.push_back(static_cast<std::uint8_t>(n >> 8));
        v.push_back(static_cast<std::uint8_t>(n));
    };
    // Built from the inside out, since each length prefix needs the size of what it encloses. For
    // "bench.example" (13 bytes) the server_name data is 18 bytes, the extension 22, the body 65,
    // the handshake message 69 and the record 74.
    std::vector<std::uint8_t> sni;
    // The list length covers the entry's type byte, its two-byte name length and the name: 3 + 13
    // = 16.
    u16(sni, host.size() + 3);
    sni.push_back(0);
    u16(sni, host.size());
    sni.insert(sni.end(), host.begin(), host.end());
    std::vector<std::uint8_t> exts{0, 0};
    u16(exts, sni.size());
    exts.insert(exts.end(), sni.begin(), sni.end());
    std::vector<std::uint8_t> body{3, 3};
    // Two version bytes plus a 32-byte random make 34; the constant fill makes every run send the
    // same hello.
    body.resize(34, 7);
    body.push_back(0);
    // This length counts bytes, not suites: the one suite that follows takes two.
    u16(body, 2);
    body.push_back(0x13);
    body.push_back(0x01);
    body.push_back(1);
    body.push_back(0);
    u16(body, exts.size());
    body.insert(body.end(), exts.begin(), exts.end());
    // The handshake length has three bytes. The 0 here is the top one, so the body must stay below
    // 65,536 bytes.
    std::vector<std::uint8_t> hs{1, 0};
    u16(hs, body.size());
    hs.insert(hs.end(), body.begin(), body.end());
    std::vector<std::uint8_t> rec{22, 3, 1};
    u16(rec, hs.size());
    rec.insert(rec.end(), hs.begin(), hs.end());
    return rec;
}

double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name in parentheses may itself hold spaces or parentheses, so parsing starts
    // after the last ')'. Skipping that and one space lands on field 3, which is why the loop
    // counts from 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    // The counters are in clock ticks, so short runs are coarse: at 100 ticks per second the step
    // is 10 ms.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// stol skips the padding after the label and stops at the unit. Returns -1 when there is no VmRSS
// line, as for a process that has exited.
long rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Sends `bytes` after `preamble` from a client to the sink behind `port` and
// returns the seconds until the sink has read them all.
double stream_once(int sink_listener, std::uint16_t port, const std::vector<std::uint8_t>& preamble,
                   std::uint64_t bytes) {
    int client = connect_loopback(port);
    // Must precede the accept: the proxy picks its upstream from the client's first bytes, so
    // waiting for the sink side first would time out.
    if (!preamble.empty()) send_all(client, preamble.data(), preamble.size());
    int sink = accept_within(sink_listener, 10000);
    // The proxy forwards the preamble too, so the sink has to count it along with the payload.
    const std::uint64_t expect = preamble.size() + bytes;
    std::atomic<bool> done{false};
    // Started once both ends are connected, which keeps connection setup and routing out of the
    // measured time.
    const auto start = Clock::now();
    // The sink needs its own thread: one thread sending everything before reading would block for
    // good once the socket buffers filled.
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        std::uint64_t got = 0;
        while (got < expect) {
            ssize_t r = ::recv(sink, buf.data(), buf.size(), 0);
            if (r <= 0) die("sink recv");
            got += static_cast<std::uint64_t>(r);
        }
        done = true;
    });
    std::vector<char> chunk(1 << 16, 'x');
    std::uint64_t sent = 0;
    while (sent < bytes) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
        send_all(client, chunk.data(), n);
        sent += n;
    }
    // Joined before the clock is read, so the time runs to the last byte's arrival, not to its
    // handover to the kernel. The thread also uses this function's locals by reference.
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(client);
    ::close(sink);
    return seconds;
}

// The child's role: prints its port as the first line on stdout, then serves until SIGTERM.
int serve(const std::string& default_upstream, const std::string& route_upstream) {
    log::init(log::Filter::nothing(), false);
    Runtime runtime;
    runtime.start();
    asio::io_context main;
    asio::ip::tcp::acceptor acceptor(main, {asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen(4096);
    auto state = std::make_shared<ProxyState>();
    Route route;
    route.index = 1;
    // Must stay the name that main puts in its ClientHello, or the passthrough run no longer
    // selects this route.
    route.sni = SniMatcher::exact("bench.example");
    route.upstream = route_upstream;
    route.metrics = std::make_shared<RouteMetrics>();
    route.upstream_pool =
        std::make_shared<const UpstreamPool>(std::vector<std::string>{route_upstream}, std::chrono::seconds(10));
    state->routes.push_back(std::move(route));
    state->default_route =
        default_upstream_route(default_upstream, {default_upstream}, std::chrono::seconds(10), ProxyProtocolOut::None);
    // The socket already listens, so a client that connects on seeing the port waits in the
    // backlog until accepting starts. The port has to be read before release() below takes the
    // descriptor from the acceptor.
    std::printf("%u\n", acceptor.local_endpoint().port());
    // stdout is a pipe here and therefore fully buffered; without the flush the parent would wait
    // until its timeout.
    std::fflush(stdout);
    auto gate = std::make_shared<ConnectionGate>(state->limits.max_connections, main.get_executor());
    Listeners listeners({acceptor.release()});
    if (!listeners.start(state, std::move(gate), runtime)) return 1;
    asio::signal_set stop(main, SIGTERM);
    // The pending wait also gives main.run() work, so it does not return before the signal.
    stop.async_wait([&](std::error_code, int) { main.stop(); });
    main.run();
    runtime.shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "serve") return serve(argv[2], argv[3]);
    double gib = 2;
    int idle = 2000;
    // Options come in pairs; unknown names are skipped with their value, and a last flag without a
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--gib") gib = std::stod(argv[i + 1]);
        if (std::string(argv[i]) == "--idle") idle = std::stoi(argv[i + 1]);
    }
    const auto bytes = static_cast<std::uint64_t>(gib * 1024 * 1024 * 1024);
    ::signal(SIGPIPE, SIG_IGN);

    std::uint16_t sink_port = 0;
    int sink_listener = listen_loopback(sink_port);
    const std::string upstream = fmt::format("127.0.0.1:{}", sink_port);

    int out[2];
    if (::pipe(out) != 0) die("pipe");
    // The child executes this same program afresh, so the CPU time and memory read for its pid
    // exclude the load generator's.
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(sink_listener);
        ::execl("/proc/self/exe", argv[0], "serve", upstream.c_str(), upstream.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // Zero-filled and read one byte short, so atoi finds a terminator.
    char line[32] = {};
    pollfd p{out[0], POLLIN, 0};
    // A child that exits early closes the pipe's last write end, so read returns 0 and the failure
    // shows at once.
    if (::poll(&p, 1, 10000) != 1 || ::read(out[0], line, sizeof line - 1) <= 0) die("proxy did not start");
    const auto proxy_port = static_cast<std::uint16_t>(std::atoi(line));

    const std::vector<std::uint8_t> text_preamble{'B', 'E', 'N', 'C', 'H', '\n'};
    const std::vector<std::uint8_t> hello = client_hello("bench.example");

    // Warm-up on every path, so that the idle measurement starts from a
    // proxy whose pools and loops are already set up.
    stream_once(sink_listener, sink_port, {}, 64 << 20);
    stream_once(sink_listener, proxy_port, text_preamble, 64 << 20);
    stream_once(sink_listener, proxy_port, hello, 64 << 20);

    const double direct = stream_once(sink_listener, sink_port, {}, bytes);
    struct Run {
        const char* name;
        const std::vector<std::uint8_t>* preamble;
    };
    const Run runs[] = {{"default upstream (non-TLS)", &text_preamble}, {"passthrough route", &hello}};
    // Decimal gigabytes, while --gib is binary: the default 2 GiB counts as 2.147 GB in the CPU
    // figure.
    const double gb = static_cast<double>(bytes) / 1e9;
    fmt::print("direct loopback:             {:8.1f} MB/s\n", static_cast<double>(bytes) / direct / 1e6);
    bool ok = true;
    for (const auto& r : runs) {
        const double cpu0 = cpu_seconds(child);
        const double secs = stream_once(sink_listener, proxy_port, *r.preamble, bytes);
        const double cpu = cpu_seconds(child) - cpu0;
        // Both runs move the same payload, so the inverse ratio of times is the throughput ratio:
        // 1.0 s direct and 1.25 s proxied give 0.80.
        const double ratio = direct / secs;
        fmt::print("{:<28} {:8.1f} MB/s  ratio {:.2f} (target >= 0.6)  CPU {:.3f} s/GB (target <= 0.5)\n",
                   std::string(r.name) + ":", static_cast<double>(bytes) / secs / 1e6, ratio, cpu / gb);
        ok = ok && ratio >= 0.6 && cpu / gb <= 0.5;
    }

    // Idle connections: each client sends a few bytes (non-TLS, so it is
    // forwarded to the default upstream), the sink reads them, then nothing
    // moves.
    const long before = rss_kib(child);
    // Holds both ends of every connection, two descriptors each, so the default 2,000 connections
    // need 4,000 within this process's open-file limit.
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(idle) * 2);
    for (int i = 0; i < idle; ++i) {
        int c = connect_loopback(proxy_port);
        send_all(c, text_preamble.data(), text_preamble.size());
        // Accepting and reading before the next connect ensures that each connection is forwarded
        // end to end before memory is sampled.
        int s = accept_within(sink_listener, 10000);
        read_exact(s, text_preamble.size());
        fds.push_back(c);
        fds.push_back(s);
    }
    const long after = rss_kib(child);
    // A growth of 6,000 KiB over 2,000 connections gives 3,072 bytes each, printed as 3.00 KiB and
    // within the 4,096-byte target.
    const double per_conn = static_cast<double>(after - before) * 1024.0 / idle;
    fmt::print("idle connections: {}  VmRSS {} KiB -> {} KiB  = {:.2f} KiB per connection (target <= 4)\n", idle,
               before, after, per_conn / 1024.0);
    ok = ok && per_conn <= 4096;

    for (int fd : fds) ::close(fd);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    fmt::print("{}\n", ok ? "all targets met" : "some targets missed");
    // Missed targets show only in the printed line; the exit status is 0 either way.
    return 0;
}
