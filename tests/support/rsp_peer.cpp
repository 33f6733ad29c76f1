#include "support/rsp_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <variant>

namespace vellumgate::testing {

rsp::Bytes from_hex(std::string_view hex) {
    rsp::Bytes out;
    int hi = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (v < 0 || v > 15) throw std::invalid_argument("bad hex");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex");
    return out;
}

// bytes_of() is defined once, in tls_bytes.cpp (the same function is
// declared in both headers).

rsp::Bytes reply_to(const rsp::Bytes& request, std::uint8_t flags, const rsp::Bytes& payload,
                    std::uint64_t certificate_id) {
    auto decoded = rsp::decode_message(request);
    rsp::RspMessage m;
    m.request_id = std::get<rsp::RspMessage>(decoded).request_id;
    m.flags = flags;
    m.certificate_id = certificate_id;
    m.payload = payload;
    return std::get<rsp::Bytes>(rsp::encode_message(m));
}

RspPeer::RspPeer(Script script, bool ipv6) : script_(std::move(script)) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    asio::ip::udp::endpoint bind_ep(ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"), 0);
    if (::bind(fd_, bind_ep.data(), static_cast<socklen_t>(bind_ep.size())) != 0) throw std::runtime_error("bind");
    socklen_t len = static_cast<socklen_t>(endpoint_.capacity());
    ::getsockname(fd_, endpoint_.data(), &len);
    endpoint_.resize(len);
    thread_ = std::thread([this] { serve(); });
}

RspPeer::~RspPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

std::vector<rsp::Bytes> RspPeer::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

bool RspPeer::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(mu_);
            if (received_.size() >= n) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void RspPeer::serve() {
    // Bounded: stops when the owner asks, and after a minute at the latest.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::uint8_t> buf(70000);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) continue;
        std::vector<rsp::Bytes> history;
        {
            std::lock_guard lock(mu_);
            received_.emplace_back(buf.begin(), buf.begin() + n);
            history = received_;
        }
        for (const auto& reply : script_(history))
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
}

asio::ip::udp::endpoint closed_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    asio::ip::udp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    ::getsockname(fd, ep.data(), &len);
    ::close(fd);
    return ep;
}

}  // namespace vellumgate::testing
