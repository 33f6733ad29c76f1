// An in-test RSP signer stand-in on loopback UDP: a thread that hands every
// datagram it receives to a script and sends back whatever the script
// returns, for fault injection (loss, late, stray, garbage, oversized replies).
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "remote_key/codec.hpp"

namespace vellumgate::testing {

rsp::Bytes from_hex(std::string_view hex);  // spaces ignored
rsp::Bytes bytes_of(std::string_view text);

// A reply to `request` carrying its request id.
rsp::Bytes reply_to(const rsp::Bytes& request, std::uint8_t flags, const rsp::Bytes& payload,
                    std::uint64_t certificate_id = 0);

class RspPeer {
public:
    // `history` holds every datagram received so far, the current one last.
    using Script = std::function<std::vector<rsp::Bytes>(const std::vector<rsp::Bytes>& history)>;

    explicit RspPeer(Script script, bool ipv6 = false);
    ~RspPeer();
    RspPeer(const RspPeer&) = delete;
    RspPeer& operator=(const RspPeer&) = delete;

    asio::ip::udp::endpoint endpoint() const { return endpoint_; }
    std::vector<rsp::Bytes> received() const;
    // Waits (bounded) until at least `n` datagrams have arrived.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void serve();

    Script script_;
    int fd_ = -1;
    asio::ip::udp::endpoint endpoint_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<rsp::Bytes> received_;
    std::thread thread_;
};

// A loopback UDP port with nobody listening (bound, then closed).
asio::ip::udp::endpoint closed_udp_port();

}  // namespace vellumgate::testing
