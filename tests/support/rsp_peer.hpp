// The in-test RSP signer stand-in on loopback UDP.
//
// RspPeer: a thread that hands every datagram it receives to a script and
// sends back whatever the script returns, for fault injection (loss, late,
// stray, garbage, oversized replies).
//
//   RspPeer peer([](const std::vector<rsp::Bytes>& history) {
//       return std::vector{reply_to(history.back(), rsp::flag::RESPONSE, bytes_of("sig"))};
//   });
//
// UdpSigner: an RspPeer whose script signs each request with a given private
// key (or answers with an error, an empty signature, or nothing), and which
// tells what it was asked.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/openssl_ptr.hpp"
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
    // Waits until at least `n` datagrams have arrived; false at the deadline.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void serve();

    Script script_;
    int fd_ = -1;
    int wake_fd_ = -1;  // an eventfd: ends the serving thread
    asio::ip::udp::endpoint endpoint_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<rsp::Bytes> received_;
    std::thread thread_;
};

// The signature over `message` for RSP algorithm `code` (1-9) with `key`;
// empty for an unknown code or a failure.
rsp::Bytes sign_with(EVP_PKEY* key, std::uint8_t code, const rsp::Bytes& message);

// What a UdpSigner was asked.
struct SeenRequest {
    std::uint8_t algorithm = 0;
    std::uint64_t certificate_id = 0;
    rsp::Bytes token;
    std::size_t payload_len = 0;
};

class UdpSigner {
public:
    enum class Mode { Sign, Error, Empty, Silent };

    explicit UdpSigner(EvpPkeyPtr key);

    asio::ip::udp::endpoint endpoint() const { return peer_.endpoint(); }
    // How the next requests are answered; Error carries `status` and `text`.
    void set_mode(Mode m, std::uint16_t status = 0, std::string text = {});
    // Every well-formed request so far, in order.
    std::vector<SeenRequest> seen() const;

private:
    std::vector<rsp::Bytes> answer(const rsp::Bytes& request);

    EvpPkeyPtr key_;
    mutable std::mutex mu_;
    Mode mode_ = Mode::Sign;
    std::uint16_t status_ = 0;
    std::string text_;
    std::vector<SeenRequest> seen_;
    RspPeer peer_;  // last: its thread starts after, and ends before, the state above
};

// A loopback UDP port with nobody listening (bound, then closed).
asio::ip::udp::endpoint closed_udp_port();

}  // namespace vellumgate::testing
