// The signer's UDP loop: receive a datagram, let the RequestHandler answer,
// send the reply (after the configured delay, on a timer of its own so that
// other requests are served meanwhile).
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>

#include "request_handler.hpp"

namespace vellumgate::signer {

class UdpServer {
public:
    // Delayed replies waiting at once beyond this are dropped; a sender
    // retransmits anyway.
    static constexpr std::size_t MAX_PENDING_REPLIES = 65536;

    UdpServer(asio::ip::udp::socket socket, RequestHandler& handler, std::chrono::milliseconds delay)
        : socket_(std::move(socket)), handler_(handler), delay_(delay) {}

    // Runs until the socket is closed or the loop stops.
    asio::awaitable<void> run();

private:
    asio::awaitable<void> send_later(asio::ip::udp::endpoint peer, rsp::Bytes reply);

    asio::ip::udp::socket socket_;
    RequestHandler& handler_;
    std::chrono::milliseconds delay_;
    std::size_t pending_ = 0;
};

}  // namespace vellumgate::signer
