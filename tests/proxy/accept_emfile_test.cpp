// Accept errors: a child process (this test binary, re-run with
// VG_EMFILE_CHILD set) serves with a descriptor limit two above what it has
// open, so the third connection cannot be accepted until one ends.
#include <dirent.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <asio.hpp>

#include <set>

#include "harness.hpp"
#include "support/process.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;

// The descriptor limit that leaves exactly `spare` numbers free: the limit
// caps descriptor numbers, not their count, so holes count as free.
rlim_t limit_leaving(int spare) {
    std::set<int> used;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 0;
    const int own = ::dirfd(d);
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) used.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
    int limit = 0;
    for (int free = 0; free < spare; ++limit) free += used.count(limit) == 0;
    return static_cast<rlim_t>(limit);
}

int emfile_child() {
    log::Filter filter;
    log::Filter::parse("debug", filter);
    log::init(filter, false);
    Runtime runtime(1, 1);
    runtime.start();
    asio::io_context main;
    asio::ip::tcp::acceptor acceptor(main, {asio::ip::make_address("127.0.0.1"), 0});
    auto state = std::make_shared<const ProxyState>();
    const std::string port_line = "PORT " + std::to_string(acceptor.local_endpoint().port()) + "\n";
    {
        // A loop sets up its reactor (three descriptors) with its first
        // socket; do that before the limit bites.
        asio::ip::tcp::socket warm(runtime.worker(0));
        warm.open(asio::ip::tcp::v4());
    }
    // The accept loop's own descriptor for the listener comes first too.
    auto gate = std::make_shared<ConnectionGate>(ConnectionLimits{}.max_connections, main.get_executor());
    Listeners listeners({acceptor.release()});
    if (!listeners.start(state, std::move(gate), runtime)) return 1;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit_leaving(2);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    // The worker accepts as soon as start() has returned: the port is told
    // only once the limit holds, so that no client is accepted under the old
    // one.
    if (::write(STDOUT_FILENO, port_line.data(), port_line.size()) < 0) return 1;
    asio::steady_timer give_up(main, std::chrono::seconds(60));
    give_up.async_wait([&](std::error_code) { main.stop(); });
    main.run();
    runtime.shutdown();
    return 0;
}

[[maybe_unused]] const bool is_child = [] {
    if (std::getenv("VG_EMFILE_CHILD")) ::_exit(emfile_child());
    return false;
}();

// Microseconds since midnight from a log line's timestamp.
long long micros_of(const std::string& line) {
    const int h = std::stoi(line.substr(11, 2)), m = std::stoi(line.substr(14, 2)), s = std::stoi(line.substr(17, 2));
    return ((h * 60LL + m) * 60 + s) * 1000000 + std::stoll(line.substr(20, 6));
}

TEST(AcceptLoop, DescriptorExhaustionIsLoggedAndWaitedOut) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's vptr check opens a pipe to probe memory; with no descriptor
    // left it reports every object as invalid, so this runs in plain builds.
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors itself";
#endif
    ChildProcess child({.program = "/proc/self/exe", .env = {{"VG_EMFILE_CHILD", "1"}}, .inherit_env = true});
    std::size_t cursor = 0;
    auto port_line = child.wait_for_next_line("PORT ", kWait, cursor);
    ASSERT_TRUE(port_line);
    const auto port = static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));

    Fd a = connect_loopback(port);
    Fd b = connect_loopback(port);
    Fd c = connect_loopback(port);  // waits in the backlog: no descriptor left for it
    std::vector<std::string> warns;
    for (int i = 0; i < 4; ++i) {
        auto w = child.wait_for_next_line("accept failed: ", kWait, cursor);
        ASSERT_TRUE(w) << "no accept error logged";
        warns.push_back(*w);
    }
    EXPECT_NE(warns[0].find(" WARN vellumgate::proxy: accept failed: Too many open files"), std::string::npos)
        << warns[0];
    for (std::size_t i = 1; i < warns.size(); ++i) {
        EXPECT_GE(micros_of(warns[i]) - micros_of(warns[i - 1]), 45000) << "accept errors must be paced, not spun";
    }

    a.reset();
    b.reset();
    send_all(c.get(), "plain text\n");
    auto ended = child.wait_for_next_line("connection ended: not a TLS ClientHello", kWait, cursor);
    const auto lines = child.lines();
    ASSERT_TRUE(ended) << "accepting did not resume; last line: " << (lines.empty() ? "" : lines.back());
    EXPECT_TRUE(read_to_end(c.get(), Clock::now() + kWait).eof);
    std::size_t closed_early = 0;
    for (const auto& l : lines) closed_early += l.find("connection closed before ClientHello") != std::string::npos;
    EXPECT_EQ(closed_early, 2u);
}

}  // namespace
}  // namespace vellumgate
