/*
 * Serves datagrams one after another in a single coroutine, run(), which hands each to the handler
 * and sends the reply itself unless it is to be delayed. Delayed replies go to detached
 * send_later() coroutines that share the socket and are counted in pending_, so the server must
 * outlive them.
 */
#include "udp_server.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <vector>

#include "common/log.hpp"

namespace vellumgate::signer {
namespace {

constexpr std::string_view LOG_TARGET = "vellumgate_signer";
// Errors arrive as the first tuple element instead of an exception, so one failed receive or send
// does not end the loop.
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// Room for the largest UDP payload, so no request is ever cut.
constexpr std::size_t RECEIVE_BUFFER = 65536;

}  // namespace

asio::awaitable<void> UdpServer::run() {
    std::vector<std::uint8_t> buf(RECEIVE_BUFFER);
    asio::ip::udp::endpoint peer;
    while (socket_.is_open()) {
        auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), peer, use_nothrow);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) {
            // ICMP errors from earlier sends surface here; they concern other peers.
            VG_DEBUG(LOG_TARGET, "receive failed", log::quoted("error", ec.message()));
            continue;
        }
        auto reply = handler_.handle(rsp::ByteView(buf.data(), n), std::chrono::steady_clock::now());
        if (!reply) continue;
        if (delay_.count() > 0 && delay_this_one()) {
            if (pending_ >= MAX_PENDING_REPLIES) {
                VG_WARN(LOG_TARGET, "too many delayed replies, dropping one");
                continue;
            }
            // Counted before the spawn; send_later() takes it back when it finishes. The peer is
            // copied because the next receive overwrites it.
            ++pending_;
            asio::co_spawn(socket_.get_executor(), send_later(peer, std::move(*reply)), asio::detached);
            continue;
        }
        auto [send_ec, sent] = co_await socket_.async_send_to(asio::buffer(*reply), peer, use_nothrow);
        if (send_ec) VG_DEBUG(LOG_TARGET, "send failed", log::quoted("error", send_ec.message()));
    }
}

bool UdpServer::delay_this_one() {
    if (delay_percent_ >= 100) return true;
    // Draws 1 to 100 inclusive: with 30, the draws 1 to 30 delay the reply, and with 0 none does.
    return std::uniform_int_distribution<unsigned>(1, 100)(random_) <= delay_percent_;
}

asio::awaitable<void> UdpServer::send_later(asio::ip::udp::endpoint peer, rsp::Bytes reply) {
    asio::steady_timer timer(socket_.get_executor(), delay_);
    auto [wait_ec] = co_await timer.async_wait(use_nothrow);
    if (!wait_ec) {
        auto [ec, sent] = co_await socket_.async_send_to(asio::buffer(reply), peer, use_nothrow);
        if (ec) VG_DEBUG(LOG_TARGET, "send failed", log::quoted("error", ec.message()));
    }
    // Reached whether the wait was cancelled, the send failed or it worked, so the slot is given
    // back.
    --pending_;
}

}  // namespace vellumgate::signer
