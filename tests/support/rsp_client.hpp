// The client side of RSP for tests: a blocking loopback UDP peer that sends
// requests to a signer (the real binary or an RspPeer) and waits, bounded,
// for the replies.
#pragma once

#include <poll.h>

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <random>

#include "remote_key/codec.hpp"
#include "support/rsp_peer.hpp"

namespace vellumgate::testing {

class UdpPeer {
public:
    using Duration = std::chrono::milliseconds;

    explicit UdpPeer(asio::ip::udp::endpoint target)
        : target_(target), socket_(io_, asio::ip::udp::endpoint(target.address(), 0)) {
        // Room for a burst of replies arriving together.
        std::error_code ec;
        socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    }

    void send(rsp::ByteView datagram) { socket_.send_to(asio::buffer(datagram.data(), datagram.size()), target_); }

    // The next datagram, or nothing if none arrives within `timeout`.
    std::optional<rsp::Bytes> receive(Duration timeout) {
        pollfd pfd{socket_.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        rsp::Bytes buf(65536);
        asio::ip::udp::endpoint from;
        std::size_t n = socket_.receive_from(asio::buffer(buf), from);
        buf.resize(n);
        return buf;
    }

    // Sends one request and waits for the reply with its request_id (other
    // datagrams are skipped). Nothing if none came within `timeout`.
    std::optional<rsp::RspMessage> ask(std::uint8_t flags, std::uint8_t algorithm, std::uint64_t certificate_id,
                                       rsp::ByteView token, rsp::ByteView payload, std::uint64_t request_id = 0,
                                       Duration timeout = std::chrono::seconds(5)) {
        if (request_id == 0) request_id = fresh_id();
        auto encoded = rsp::encode_request(flags, algorithm, request_id, certificate_id, token, payload);
        send(std::get<rsp::Bytes>(encoded));
        return await_reply(request_id, timeout);
    }

    std::optional<rsp::RspMessage> await_reply(std::uint64_t request_id, Duration timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto datagram = receive(left);
            if (!datagram) return std::nullopt;
            auto decoded = rsp::decode_message(*datagram);
            if (auto* m = std::get_if<rsp::RspMessage>(&decoded); m && m->request_id == request_id) return *m;
        }
    }

    std::uint64_t fresh_id() { return rng_() | 1; }

private:
    asio::io_context io_;
    asio::ip::udp::endpoint target_;
    asio::ip::udp::socket socket_;
    std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace vellumgate::testing
