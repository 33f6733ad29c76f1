// The pump's legs over real loopback sockets, for what the proxy's own
// connections cannot show: a relay direction whose socket the kernel will
// not splice goes on copying, with no byte lost and no pipe kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio.hpp>

#include <future>
#include <thread>

#include "proxy/pipe_pool.hpp"
#include "proxy/pump.hpp"
#include "proxy/relay.hpp"
#include "support/loopback.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;

// A plain TCP stream whose socket the kernel refuses to splice from, as it
// does for socket types without splice support.
class UnsplicedStream : public TcpStream {
public:
    using TcpStream::TcpStream;
    IoResult splice_in(int, std::size_t) { return {std::make_error_code(std::errc::invalid_argument), 0}; }
};
static_assert(SplicingStream<UnsplicedStream> && CorkingStream<UnsplicedStream>);

// A relay's ends: the two sockets as streams that will not splice, and the
// pump's end reported through a promise.
struct UnsplicedEnds {
    UnsplicedEnds(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, std::promise<std::error_code>& ended)
        : from_client(a), from_server(b), ended(ended) {}
    UnsplicedStream& a() { return from_client; }
    UnsplicedStream& b() { return from_server; }
    IdleWatch* idle() { return nullptr; }
    void end(std::error_code failure) { ended.set_value(failure); }

    UnsplicedStream from_client, from_server;
    std::promise<std::error_code>& ended;
};

// One side of a connected loopback pair, taken over by `loop`.
asio::ip::tcp::socket adopt(asio::io_context& loop, const Fd& fd) {
    return asio::ip::tcp::socket(loop, asio::ip::tcp::v4(), ::dup(fd.get()));
}

TEST(PumpTest, ARefusedSpliceGoesOnCopying) {
    const std::size_t pipes_before = open_relay_pipes();
    std::uint16_t port = 0;
    Fd listener = listen_loopback(port);
    Fd client = connect_loopback(port);
    Fd client_peer = accept_within(listener.get(), Clock::now() + kWait);
    Fd server = connect_loopback(port);
    Fd server_peer = accept_within(listener.get(), Clock::now() + kWait);
    ASSERT_TRUE(client_peer && server_peer);

    asio::io_context loop;
    asio::ip::tcp::socket a = adopt(loop, client_peer), b = adopt(loop, server_peer);
    client_peer.reset();
    server_peer.reset();
    std::promise<std::error_code> ended;
    asio::post(loop, [&] { start_relay<detail::SpliceDirection, UnsplicedEnds>(8192, 8192, a, b, ended); });
    std::thread runner([&] { loop.run(); });
    struct Stop {
        asio::io_context& loop;
        std::thread& runner;
        ~Stop() {
            if (!runner.joinable()) return;
            loop.stop();
            runner.join();
        }
    } stop{loop, runner};

    // More than a buffer's worth, then the end, each way in turn.
    std::string burst(6 * 8192 + 1234, 'x');
    for (std::size_t i = 0; i < burst.size(); i += 1000) burst[i] = static_cast<char>('A' + i % 26);
    std::thread sending([&] {
        send_all(client.get(), burst);
        ::shutdown(client.get(), SHUT_WR);
    });
    auto got = read_to_end(server.get(), Clock::now() + kWait);
    sending.join();
    EXPECT_TRUE(got.eof);
    EXPECT_TRUE(got.text() == burst) << "got " << got.bytes.size() << " of " << burst.size();
    send_all(server.get(), "back");
    ::shutdown(server.get(), SHUT_WR);
    auto back = read_to_end(client.get(), Clock::now() + kWait);
    EXPECT_TRUE(back.eof);
    EXPECT_EQ(back.text(), "back");

    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(result.get());
    // With the pump ended, nothing is left on the loop.
    runner.join();
    // The runner's pool closed the pipe it lent before the refusal.
    EXPECT_EQ(open_relay_pipes(), pipes_before);
}

}  // namespace
}  // namespace vellumgate
