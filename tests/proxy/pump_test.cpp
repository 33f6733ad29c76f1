// The pump's legs over real loopback sockets, for what the proxy's own
// connections cannot show reliably: a relay direction whose socket the
// kernel will not splice goes on copying, with no byte lost and no pipe
// kept; an end towards a peer that has already reset is no failure.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include <future>
#include <optional>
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
    // As the kernel's refusal comes: EINVAL in Asio's system category.
    IoResult splice_in(int, std::size_t) { return {std::error_code(EINVAL, asio::error::get_system_category()), 0}; }
};
static_assert(SplicingStream<UnsplicedStream> && CorkingStream<UnsplicedStream>);

// A relay's ends: the two sockets as `Stream`s, and the pump's end reported
// through a promise.
template <class Stream>
struct PromisedEnds {
    PromisedEnds(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, std::promise<std::error_code>& ended)
        : from_client(a), from_server(b), ended(ended) {}
    Stream& a() { return from_client; }
    Stream& b() { return from_server; }
    IdleWatch* idle() { return nullptr; }
    void end(std::error_code failure) { ended.set_value(failure); }

    Stream from_client, from_server;
    std::promise<std::error_code>& ended;
};

// A relay on its own loop between two loopback connections: `client` and
// `server` are the test's ends, the relay has their peers.
class PumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        Fd listener = listen_loopback(port_);
        client = connect_loopback(port_);
        Fd client_peer = accept_within(listener.get(), Clock::now() + kWait);
        server = connect_loopback(port_);
        Fd server_peer = accept_within(listener.get(), Clock::now() + kWait);
        ASSERT_TRUE(client_peer && server_peer);
        a_.emplace(loop_, asio::ip::tcp::v4(), ::dup(client_peer.get()));
        b_.emplace(loop_, asio::ip::tcp::v4(), ::dup(server_peer.get()));
    }
    void TearDown() override {
        if (!runner_.joinable()) return;
        loop_.stop();
        runner_.join();
    }

    template <class Direction, class Stream>
    void start() {
        asio::post(loop_, [this] { start_relay<Direction, PromisedEnds<Stream>>(8192, 8192, *a_, *b_, ended_); });
        runner_ = std::thread([this] { loop_.run(); });
    }
    // The pump's failure once it has ended; then nothing is left on the loop.
    std::error_code outcome() {
        auto result = ended_.get_future();
        if (result.wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "the pump did not end";
            return std::make_error_code(std::errc::timed_out);
        }
        runner_.join();
        return result.get();
    }
    // The relay's socket to the server side, for the kernel's view of it.
    int server_side() { return b_->native_handle(); }

    Fd client, server;

private:
    std::uint16_t port_ = 0;
    asio::io_context loop_;
    std::optional<asio::ip::tcp::socket> a_, b_;
    std::promise<std::error_code> ended_;
    std::thread runner_;
};

TEST_F(PumpTest, ARefusedSpliceGoesOnCopying) {
    const std::size_t pipes_before = open_relay_pipes();
    start<detail::SpliceDirection, UnsplicedStream>();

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

    EXPECT_FALSE(outcome());
    // The runner's pool closed the pipe it lent before the refusal.
    EXPECT_EQ(open_relay_pipes(), pipes_before);
}

// The server sends its answer and its end, then resets the connection (as
// curl does once it has what it asked for); the client's end then finds no
// writing side left to shut towards the server. Nothing was lost: the pump
// ends without a failure.
TEST_F(PumpTest, AnEndTowardsAPeerThatHasResetIsNoFailure) {
    start<detail::CopyDirection, TcpStream>();
    send_all(server.get(), "answer");
    ::shutdown(server.get(), SHUT_WR);
    auto answer = read_to_end(client.get(), Clock::now() + kWait);
    EXPECT_TRUE(answer.eof);
    EXPECT_EQ(answer.text(), "answer");

    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(server.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    server.reset();
    // The reset has reached the relay's socket (loopback delivers it at once;
    // bounded wait all the same).
    tcp_info info{};
    for (int i = 0; i < 500; ++i) {
        socklen_t length = sizeof info;
        ASSERT_EQ(::getsockopt(server_side(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
        if (info.tcpi_state == TCP_CLOSE) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(info.tcpi_state, TCP_CLOSE);

    ::shutdown(client.get(), SHUT_WR);
    EXPECT_FALSE(outcome());
}

}  // namespace
}  // namespace vellumgate
