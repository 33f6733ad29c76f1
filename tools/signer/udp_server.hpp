// The signer's UDP loop: receive a datagram, let the RequestHandler answer,
// send the reply (after the configured delay, on a timer of its own so that
// other requests are served meanwhile).
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <random>

#include "request_handler.hpp"

namespace vellumgate::signer {

class UdpServer {
public:
    // Delayed replies waiting at once beyond this are dropped; a sender
    // retransmits anyway.
    static constexpr std::size_t MAX_PENDING_REPLIES = 65536;

    // `delay_percent`: the share of replies that wait `delay` (100: all).
    UdpServer(asio::ip::udp::socket socket, RequestHandler& handler, std::chrono::milliseconds delay,
              unsigned delay_percent = 100)
        : socket_(std::move(socket)), handler_(handler), delay_(delay), delay_percent_(delay_percent) {}

    // Runs until the socket is closed or the loop stops.
    asio::awaitable<void> run();

private:
    asio::awaitable<void> send_later(asio::ip::udp::endpoint peer, rsp::Bytes reply);

    asio::ip::udp::socket socket_;
    RequestHandler& handler_;
    bool delay_this_one();

    std::chrono::milliseconds delay_;
    unsigned delay_percent_;
    std::minstd_rand random_{std::random_device{}()};
    std::size_t pending_ = 0;
};

}  // namespace vellumgate::signer
