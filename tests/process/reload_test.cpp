// The real binary handing its listening sockets on: socket activation with
// a socket the test made, and reloads (SIGUSR2) under a client loop that
// connects without pause.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/proxy_process.hpp"
#include "support/tls_bytes.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::Fd;
using testing::ProxyProcess;
using Env = ProxyProcess::Env;

constexpr auto DEADLINE = 20s;
constexpr const char* SNI = "app.reload.test";

// An upstream that answers each connection with its tag once the client's
// first bytes are in, then reads until the client closes. One connection at
// a time, like the client loop.
class TaggedUpstream {
public:
    explicit TaggedUpstream(std::string tag) : tag_(std::move(tag)) {
        listener_ = testing::listen_loopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~TaggedUpstream() {
        stop_ = true;
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void run() {
        while (!stop_) {
            Fd conn = testing::accept_within(listener_.get(), Clock::now() + 100ms);
            if (!conn) continue;
            if (testing::read_some_bytes(conn.get(), 1, Clock::now() + 5s).bytes.empty()) continue;
            testing::send_all(conn.get(), tag_);
            ::shutdown(conn.get(), SHUT_WR);
            testing::read_to_end(conn.get(), Clock::now() + 5s);
        }
    }

    std::string tag_;
    std::uint16_t port_ = 0;
    Fd listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Connects to the proxy again and again, each time sending a ClientHello
// for SNI and reading the upstream's tag to the end. Counts what it saw.
class ClientLoop {
public:
    struct Counts {
        int refused = 0;  // connect failed
        int reset = 0;    // reset, or the send failed
        int other = 0;    // closed without an answer, or timed out
        std::map<std::string, int> tags;
        std::string last;
    };

    explicit ClientLoop(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
    ~ClientLoop() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Counts counts() const {
        std::lock_guard lock(mu_);
        return counts_;
    }
    // Waits until `n` more answers tagged `tag` than now have come back.
    bool wait_for(const std::string& tag, int n, std::chrono::milliseconds timeout = DEADLINE) {
        std::unique_lock lock(mu_);
        const int want = counts_.tags[tag] + n;
        return cv_.wait_for(lock, timeout, [&] { return counts_.tags[tag] >= want; });
    }

private:
    void run() {
        const auto hello = testing::hello_with_name(SNI);
        const auto give_up = Clock::now() + 60s;
        for (int i = 0; i < 100000 && !stop_ && Clock::now() < give_up; ++i) {
            Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port_);
            std::string tag;
            int* bucket = nullptr;
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                bucket = errno == ECONNREFUSED ? &counts_.refused : &counts_.other;
            } else if (::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
                bucket = &counts_.reset;
            } else {
                auto r = testing::read_to_end(fd.get(), Clock::now() + 10s);
                if (r.error == ECONNRESET) {
                    bucket = &counts_.reset;
                } else if (!r.eof || r.bytes.empty()) {
                    bucket = &counts_.other;
                } else {
                    tag = r.text();
                }
            }
            std::lock_guard lock(mu_);
            if (bucket) {
                ++*bucket;
            } else {
                ++counts_.tags[tag];
                counts_.last = tag;
            }
            cv_.notify_all();
        }
    }

    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    Counts counts_;
    std::thread thread_;
};

// The process a reload started: it is not the test's child, so it is
// stopped by pid (SIGINT) and killed if the test ends early.
struct NewProcess {
    pid_t pid = -1;
    ~NewProcess() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    void stop() {
        if (pid > 0) ::kill(pid, SIGINT);
        pid = -1;
    }
};

std::optional<pid_t> pid_field(const std::string& line) {
    const auto at = line.find(" pid=");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(line.substr(at + 5)));
}

// Sends SIGUSR2 until the proxy logs "reloading" (a sanitizer's runtime may
// hold a signal back); lines before `from` do not count.
bool request_reload(ProxyProcess& p, std::size_t& from) {
    for (int attempt = 0; attempt < 7; ++attempt) {
        if (!p.send_signal(SIGUSR2)) return false;
        std::size_t cursor = from;
        if (p.wait_for_next_line("INFO vellumgate: reloading", 3s, cursor)) {
            from = cursor;
            return true;
        }
    }
    return false;
}

// Requests a reload and returns the pid of the new process once it serves.
std::optional<pid_t> reload(ProxyProcess& p, std::size_t& from) {
    if (!request_reload(p, from)) return std::nullopt;
    auto line = p.wait_for_next_line("new process ready, handing over", DEADLINE, from);
    if (!line) return std::nullopt;
    return pid_field(*line);
}

// Inodes of the established TCP sockets whose remote port is `remote_port`
// (and local port `local_port` unless 0), from /proc/net/tcp: the proxy's
// end of a connection from or to that port.
// /proc/net/tcp is read in pieces while other connections come and go, so
// one reading can list a socket twice or miss one: the table is read three
// times and each socket counted once.
std::vector<std::string> socket_inodes_to(std::uint16_t remote_port, std::uint16_t local_port = 0) {
    std::set<std::string> inodes;
    for (int reading = 0; reading < 3; ++reading) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // header
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, skip, inode;
            fields >> slot >> local >> remote >> state;
            for (int i = 0; i < 5; ++i) fields >> skip;
            fields >> inode;
            auto port_of = [](const std::string& address) {
                return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
            };
            if (state == "01" && port_of(remote) == remote_port && (local_port == 0 || port_of(local) == local_port)) {
                inodes.insert(inode);
            }
        }
    }
    return {inodes.begin(), inodes.end()};
}

// The socket inodes among the open descriptors of `pid`.
std::vector<std::string> socket_inodes_of(pid_t pid) {
    std::vector<std::string> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
    }
    return inodes;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string temp_path(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/vellumgate-" + name + "-" + std::to_string(::getpid());
}

std::string route_lines(const std::string& upstream) {
    return std::string("ROUTE_0_SNI=") + SNI + "\nROUTE_0_MODE=passthrough\nROUTE_0_UPSTREAM=" + upstream + "\n";
}

Env route_env(const std::string& upstream) {
    return {{"ROUTE_0_SNI", SNI}, {"ROUTE_0_MODE", "passthrough"}, {"ROUTE_0_UPSTREAM", upstream}, {"NO_COLOR", "1"}};
}

// A default upstream of the test's own, so that the test holds both ends of
// a plain connection through the proxy.
struct HeldDefaultUpstream {
    std::uint16_t port = 0;
    Fd listener = testing::listen_loopback(port);

    // The passthrough route to `route_upstream`, with this as the default.
    Env env_with_route_to(const std::string& route_upstream) const {
        Env env = route_env(route_upstream);
        env["PROXY_DEFAULT_UPSTREAM"] = "127.0.0.1:" + std::to_string(port);
        return env;
    }
    // Opens a plain connection through the proxy, sends "plain text\n" and
    // returns the client's end; `upstream` gets this upstream's end, empty if
    // none arrived.
    Fd hold(std::uint16_t proxy_port, Fd& upstream) const {
        Fd client = testing::connect_loopback(proxy_port);
        testing::send_all(client.get(), "plain text\n");
        upstream = testing::accept_within(listener.get(), Clock::now() + DEADLINE);
        return client;
    }
};

void expect_clean(const ClientLoop::Counts& c) {
    EXPECT_EQ(c.refused, 0);
    EXPECT_EQ(c.reset, 0);
    EXPECT_EQ(c.other, 0);
}

// SIGUSR2 without RELOAD_ENV_FILE: the binary on disk starts with the same
// environment and the listening socket; the old process drains and exits 0;
// the client loop sees no refusal and no reset throughout.
// A connection open through the handover keeps moving data on the old
// process, and ends (both sides see the end) when the old one closes it: no
// descriptor of it lives on in the new process.
TEST(Reload, UpgradeUnderClientLoop) {
    TaggedUpstream a("A");
    HeldDefaultUpstream held_default;
    auto p = ProxyProcess::start(held_default.env_with_route_to(a.address()));
    ClientLoop loop(p->port());
    ASSERT_TRUE(loop.wait_for("A", 20)) << p->output();
    Fd held_upstream;
    Fd held = held_default.hold(p->port(), held_upstream);
    ASSERT_TRUE(held_upstream);
    EXPECT_EQ(testing::read_some_bytes(held_upstream.get(), 11, Clock::now() + DEADLINE).text(), "plain text\n");

    std::size_t cursor = 0;
    NewProcess next;
    auto pid = reload(*p, cursor);
    ASSERT_TRUE(pid) << p->output();
    next.pid = *pid;
    ASSERT_TRUE(p->wait_for_next_line("draining connections=", DEADLINE, cursor)) << p->output();
    // Both ends the old process holds (to the client, to the upstream) are
    // nowhere among the new process's descriptors.
    auto held_inodes = socket_inodes_to(testing::local_port(held.get()), p->port());
    for (const std::string& inode : socket_inodes_to(held_default.port)) held_inodes.push_back(inode);
    // Those of the old process (another process may have a socket to one of
    // these ports as well).
    const auto old_inodes = socket_inodes_of(p->pid());
    std::erase_if(held_inodes, [&](const std::string& inode) {
        return std::find(old_inodes.begin(), old_inodes.end(), inode) == old_inodes.end();
    });
    EXPECT_EQ(held_inodes.size(), 2u);
    for (const std::string& inode : socket_inodes_of(next.pid)) {
        EXPECT_EQ(std::find(held_inodes.begin(), held_inodes.end(), inode), held_inodes.end()) << inode;
    }
    testing::send_all(held_upstream.get(), "still here\n");
    EXPECT_EQ(testing::read_some_bytes(held.get(), 11, Clock::now() + DEADLINE).text(), "still here\n");
    held.reset();
    EXPECT_TRUE(testing::read_to_end(held_upstream.get(), Clock::now() + DEADLINE).eof);
    held_upstream.reset();
    auto exit = p->wait_reaped(DEADLINE);
    ASSERT_TRUE(exit) << p->output();
    EXPECT_EQ(exit->code, 0);
    ASSERT_TRUE(loop.wait_for("A", 20)) << p->output();
    loop.stop();
    expect_clean(loop.counts());

    const std::string out = p->out();
    EXPECT_NE(out.find("INFO vellumgate: handed over to the new process, shutting down"), std::string::npos) << out;
    // Both processes announce the same port.
    const std::string listening = "vellumgate listening listen=127.0.0.1:" + std::to_string(p->port()) + " ";
    EXPECT_NE(out.find(listening, out.find(listening) + 1), std::string::npos) << out;
    EXPECT_EQ(p->err(), "");
    next.stop();
    EXPECT_TRUE(p->wait_exit(DEADLINE)) << "the new process did not stop on SIGINT";
}

// A reload with RELOAD_ENV_FILE takes the routes from the file as it is now;
// a second reload of the new process works the same way.
TEST(Reload, EnvFileChangesRouteUnderClientLoop) {
    TaggedUpstream a("A");
    TaggedUpstream b("B");
    TaggedUpstream c("C");
    const std::string file = temp_path("reload.env");
    const std::string common = "# reloaded settings\nPROXY_LISTEN=127.0.0.1:0\nNO_COLOR=1\n";
    write_file(file, common + route_lines(a.address()));
    Env env = route_env(a.address());
    env["RELOAD_ENV_FILE"] = file;
    auto p = ProxyProcess::start(env);
    ClientLoop loop(p->port());
    ASSERT_TRUE(loop.wait_for("A", 10)) << p->output();

    std::size_t cursor = 0;
    NewProcess second;
    write_file(file, common + route_lines("\"" + b.address() + "\""));
    auto pid = reload(*p, cursor);
    ASSERT_TRUE(pid) << p->output();
    second.pid = *pid;
    ASSERT_TRUE(p->wait_reaped(DEADLINE)) << p->output();
    ASSERT_TRUE(loop.wait_for("B", 10)) << p->output();
    EXPECT_EQ(loop.counts().last, "B");

    // The new process reloads in its turn: its own SIGUSR2, its own log.
    write_file(file, common + route_lines(c.address()));
    ASSERT_EQ(::kill(second.pid, SIGUSR2), 0);
    auto line = p->wait_for_next_line("new process ready, handing over", DEADLINE, cursor);
    ASSERT_TRUE(line) << p->output();
    NewProcess third{*pid_field(*line)};
    ASSERT_TRUE(loop.wait_for("C", 10)) << p->output();
    ASSERT_TRUE(p->wait_for_next_line("handed over to the new process, shutting down", DEADLINE, cursor));
    loop.stop();
    expect_clean(loop.counts());
    EXPECT_EQ(loop.counts().last, "C");
    third.stop();
    EXPECT_TRUE(p->wait_exit(DEADLINE));
    ::unlink(file.c_str());
}

// A reload that cannot serve leaves the old process serving, with the new
// process's error in a WARN; the old one still reloads afterwards.
TEST(Reload, FailedReloadKeepsServing) {
    TaggedUpstream a("A");
    // A signer that never answers: fetching a certificate from it outlasts
    // the reload's deadline.
    Fd silent_signer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent_signer.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    const std::string signer = "127.0.0.1:" + std::to_string(testing::local_port(silent_signer.get()));

    const std::string file = temp_path("failed.env");
    Env env = route_env(a.address());
    env["RELOAD_ENV_FILE"] = file;
    env["RELOAD_TIMEOUT_SECS"] = "1";
    auto p = ProxyProcess::start(env);
    ClientLoop loop(p->port());
    ASSERT_TRUE(loop.wait_for("A", 5)) << p->output();
    const std::string listen = "PROXY_LISTEN=127.0.0.1:0\n";
    struct Case {
        std::string file;  // empty: no file
        std::string error;
    } cases[] = {
        {listen + route_lines(a.address()) + "ROUTE_0_MODE=sideways\n",
         "error=\"Error: ROUTE_0_MODE must be terminate|passthrough, got 'sideways'\""},
        {"", "error=\"RELOAD_ENV_FILE: read " + file + ": No such file or directory\""},
        // Fails before it reads its configuration.
        {listen + route_lines(a.address()) + "VELLUMGATE_LOG_FORMAT=bogus\n",
         "error=\"Error: VELLUMGATE_LOG_FORMAT must be text|json, got 'bogus'\""},
        {listen + route_lines(a.address()) + "ROUTE_0_SNI='unclosed\n", "error=\"RELOAD_ENV_FILE: " + file + ": line 5: unterminated quote\""},
        {"PROXY_LISTEN=127.0.0.1:1\n" + route_lines(a.address()),
         "error=\"Error: inherited descriptor 3 ('proxy') is bound to 127.0.0.1:" + std::to_string(p->port()) +
             ", not to PROXY_LISTEN=127.0.0.1:1\""},
        {listen + "ROUTE_0_SNI=slow.test\nROUTE_0_UPSTREAM=" + a.address() + "\nROUTE_0_SIGNER=" + signer +
             "\nSIGNER_TIMEOUT_MS=5000\nSIGNER_RETRIES=0\n",
         "error=\"the new process was not ready within 1 s (RELOAD_TIMEOUT_SECS)\""},
    };
    std::size_t cursor = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ::unlink(file.c_str());
        if (!c.file.empty()) write_file(file, c.file);
        ASSERT_TRUE(request_reload(*p, cursor)) << p->output();
        auto warn = p->wait_for_next_line("reload failed, this process goes on serving", DEADLINE, cursor);
        ASSERT_TRUE(warn) << p->output();
        EXPECT_TRUE(warn->ends_with(" WARN vellumgate: reload failed, this process goes on serving " + c.error))
            << *warn;
        ASSERT_TRUE(loop.wait_for("A", 3)) << p->output();
    }
    EXPECT_EQ(p->out().find("handing over"), std::string::npos) << p->out();
    EXPECT_TRUE(p->running());

    // Fixed, the file reloads.
    write_file(file, listen + route_lines(a.address()));
    auto pid = reload(*p, cursor);
    ASSERT_TRUE(pid) << p->output();
    NewProcess next{*pid};
    ASSERT_TRUE(p->wait_reaped(DEADLINE)) << p->output();
    ASSERT_TRUE(loop.wait_for("A", 5)) << p->output();
    loop.stop();
    expect_clean(loop.counts());
    next.stop();
    EXPECT_TRUE(p->wait_exit(DEADLINE));
    ::unlink(file.c_str());
}

// The new process killed after the hand-over while the old one still drains
// (a connection held open on it): the old one takes serving back on the
// sockets it kept (no client refused meanwhile), logs the new one's end, and
// is a whole process again: a later reload hands over and it exits 0.
TEST(Reload, NewProcessCrashAfterReadyHandsBack) {
    TaggedUpstream a("A");
    HeldDefaultUpstream held_default;
    auto p = ProxyProcess::start(held_default.env_with_route_to(a.address()));
    Fd held_upstream;
    Fd held = held_default.hold(p->port(), held_upstream);
    ASSERT_TRUE(held_upstream);

    std::size_t cursor = 0;
    auto pid = reload(*p, cursor);
    ASSERT_TRUE(pid) << p->output();
    NewProcess crashed{*pid};
    ASSERT_TRUE(p->wait_for_next_line("draining connections=1", DEADLINE, cursor)) << p->output();
    ClientLoop loop(p->port());
    ASSERT_TRUE(loop.wait_for("A", 5)) << p->output();
    ASSERT_EQ(::kill(crashed.pid, SIGKILL), 0);
    auto warn = p->wait_for_next_line("the new process ended while this one drained, serving again", DEADLINE, cursor);
    ASSERT_TRUE(warn) << p->output();
    EXPECT_TRUE(warn->ends_with(" pid=" + std::to_string(crashed.pid) + " status=\"ended by signal 9\"")) << *warn;
    // Reaped by the old process: only it is left to accept.
    EXPECT_NE(::kill(crashed.pid, 0), 0);
    crashed.pid = -1;
    ASSERT_TRUE(loop.wait_for("A", 10)) << p->output();
    loop.stop();
    // The one connection the killed process was serving may have been cut.
    const auto c = loop.counts();
    EXPECT_EQ(c.refused, 0);
    EXPECT_LE(c.reset + c.other, 1);
    EXPECT_TRUE(p->running());

    // Serving again, the held connection still open: a reload drains anew.
    auto second = reload(*p, cursor);
    ASSERT_TRUE(second) << p->output();
    NewProcess next{*second};
    ASSERT_TRUE(p->wait_for_next_line("draining connections=1", DEADLINE, cursor)) << p->output();
    held.reset();
    held_upstream.reset();
    auto exit = p->wait_reaped(DEADLINE);
    ASSERT_TRUE(exit) << p->output();
    EXPECT_EQ(exit->code, 0);
    next.stop();
    EXPECT_TRUE(p->wait_exit(DEADLINE));
}

// A second SIGUSR2, or a SIGQUIT, while a reload is under way: the reload
// goes through once, the old process exits 0 after it, and the new one
// serves. (A SIGUSR2 that lands after the hand-over meets a draining process
// and is ignored too.)
TEST(Reload, SignalDuringReload) {
    for (int second : {SIGUSR2, SIGQUIT}) {
        SCOPED_TRACE(second == SIGUSR2 ? "SIGUSR2" : "SIGQUIT");
        TaggedUpstream a("A");
        auto p = ProxyProcess::start(route_env(a.address()));
        ClientLoop loop(p->port());
        ASSERT_TRUE(loop.wait_for("A", 5)) << p->output();
        std::size_t cursor = 0;
        ASSERT_TRUE(request_reload(*p, cursor)) << p->output();
        ASSERT_TRUE(p->send_signal(second));
        auto line = p->wait_for_next_line("new process ready, handing over", DEADLINE, cursor);
        ASSERT_TRUE(line) << p->output();
        NewProcess next{*pid_field(*line)};
        auto exit = p->wait_reaped(DEADLINE);
        ASSERT_TRUE(exit) << p->output();
        EXPECT_EQ(exit->code, 0);
        ASSERT_TRUE(loop.wait_for("A", 10)) << p->output();
        loop.stop();
        expect_clean(loop.counts());
        const std::string out = p->out();
        const std::string reloading = "INFO vellumgate: reloading";
        EXPECT_EQ(out.find(reloading, out.find(reloading) + 1), std::string::npos) << out;
        next.stop();
        EXPECT_TRUE(p->wait_exit(DEADLINE));
    }
}

// A listening socket made by the test, passed as descriptor 3 with
// LISTEN_FDS/LISTEN_PID: the proxy serves on it (a client that connected
// before the proxy started is served too) and binds nothing itself.
TEST(SocketActivation, ServesOnInheritedSockets) {
    TaggedUpstream a("A");
    std::uint16_t port = 0;
    std::uint16_t metrics_port = 0;
    Fd proxy_socket = testing::listen_loopback(port);
    Fd metrics_socket = testing::listen_loopback(metrics_port);
    Fd early = testing::connect_loopback(port);
    testing::send_all(early.get(), testing::hello_with_name(SNI));

    Env env = route_env(a.address());
    env["LISTEN_FDS"] = "2";
    env["LISTEN_FDNAMES"] = "vellumgate:metrics";
    env["METRICS_LISTEN"] = "127.0.0.1:0";
    auto p = ProxyProcess::start(
        env, {.pass_fds = {proxy_socket.get(), metrics_socket.get()}, .set_listen_pid = true});
    EXPECT_EQ(p->port(), port);
    EXPECT_EQ(p->metrics_port(), metrics_port);
    EXPECT_EQ(testing::read_to_end(early.get(), Clock::now() + 10s).text(), "A");
    early.reset();  // the upstream serves one connection at a time
    Fd late = testing::connect_loopback(port);
    testing::send_all(late.get(), testing::hello_with_name(SNI));
    EXPECT_EQ(testing::read_to_end(late.get(), Clock::now() + 10s).text(), "A");
    Fd scrape = testing::connect_loopback(metrics_port);
    testing::send_all(scrape.get(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(testing::read_to_end(scrape.get(), Clock::now() + 10s).text().find("200"), std::string::npos);
    EXPECT_EQ(p->stop()->code, 0);
}

// What does not fit is a start-up error that says which descriptor and why.
TEST(SocketActivation, MismatchIsStartupError) {
    std::uint16_t port = 0;
    Fd listening = testing::listen_loopback(port);
    Fd not_listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string bound = "127.0.0.1:" + std::to_string(port);
    struct Case {
        Env env;
        int fd;
        std::string error;
    } cases[] = {
        {{{"PROXY_LISTEN", "127.0.0.1:1"}}, listening.get(),
         "Error: inherited descriptor 3 is bound to " + bound + ", not to PROXY_LISTEN=127.0.0.1:1\n"},
        {{{"LISTEN_FDNAMES", "metrics"}}, listening.get(),
         "Error: inherited descriptor 3 ('metrics') has no METRICS_LISTEN to serve\n"},
        {{{"LISTEN_FDNAMES", "metrics"}, {"METRICS_LISTEN", "127.0.0.2:0"}}, listening.get(),
         "Error: inherited descriptor 3 ('metrics') is bound to " + bound + ", not to METRICS_LISTEN=127.0.0.2:0\n"},
        {{}, not_listening.get(), "Error: inherited descriptor 3 is not a listening TCP socket\n"},
        {{{"LISTEN_FDNAMES", "a:b"}}, listening.get(), "Error: LISTEN_FDNAMES names 2 descriptors, LISTEN_FDS counts 1\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.error);
        c.env.emplace("PROXY_LISTEN", "127.0.0.1:0");
        c.env.emplace("PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9");
        c.env["LISTEN_FDS"] = "1";
        auto result = testing::run_to_exit({.program = "/bin/sh",
                                            .args = {"-c", "export LISTEN_PID=$$; exec \"$0\"", VELLUMGATE_BINARY},
                                            .env = c.env,
                                            .pass_fds = {c.fd}},
                                           DEADLINE);
        EXPECT_EQ(result.status.code, 1);
        EXPECT_EQ(result.err, c.error);
    }
}

}  // namespace
}  // namespace vellumgate
