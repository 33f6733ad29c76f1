/*
 * Plays the remote end of RSP over loopback UDP: a background thread polls a datagram socket,
 * records what arrives and sends back whatever a caller-supplied function returns. The signing
 * variant sits on top of that thread, decoding the newest datagram and answering it by a mode that
 * tests may change between requests. Test threads and the serving thread share the recorded
 * history and the mode, each behind its own mutex. Small helpers build byte strings and replies
 * for scripts, and the last one yields a port where nothing listens.
 */
#include "support/rsp_peer.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <variant>

namespace vellumgate::testing {

// Pairs digits through hi, which is -1 while no high digit is pending. "4f 0A" gives the bytes
// 0x4f and 0x0a, and an empty string gives an empty result.
rsp::Bytes from_hex(std::string_view hex) {
    rsp::Bytes out;
    int hi = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        // Letters of either case work: 'f' gives 102 - 97 + 10 = 15. 'g' gives 16 and ':' gives
        // -29, so the range check rejects both.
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
    // The request must decode, because std::get throws std::bad_variant_access on the other
    // alternative.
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
    // getsockname() reads len as the room available and writes back the real address size, to
    // which the endpoint is then trimmed. This is how the port chosen for port 0 becomes known.
    socklen_t len = static_cast<socklen_t>(endpoint_.capacity());
    ::getsockname(fd_, endpoint_.data(), &len);
    endpoint_.resize(len);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error("eventfd");
    // Started last, since serve() uses both descriptors at once.
    thread_ = std::thread([this] { serve(); });
}

RspPeer::~RspPeer() {
    // A nonzero eventfd counter is readable, so this wakes the poll in serve(). The descriptors
    // are closed only after the join, so the thread cannot poll a closed or reused number.
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wake_fd_);
}

std::vector<rsp::Bytes> RspPeer::received() const {
    std::lock_guard lock(mu_);
    return received_;
}

bool RspPeer::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    // Counts datagrams since construction, so it returns at once if enough have already arrived.
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

void RspPeer::serve() {
    // Bounded: stops when the owner asks, and after a minute at the latest.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Larger than the biggest UDP datagram, so nothing is cut short.
    std::vector<std::uint8_t> buf(70000);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // A timeout and an interrupted poll both go round again, where the remaining time is
        // worked out afresh.
        if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
        // Stopping wins over a datagram that is ready at the same moment.
        if (p[1].revents) return;
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // Zero is not an error here: an empty datagram is recorded and scripted like any other.
        if (n < 0) continue;
        // The script gets a copy and runs without the lock, so received() and wait_for() stay
        // usable while it is slow.
        std::vector<rsp::Bytes> history;
        {
            std::lock_guard lock(mu_);
            received_.emplace_back(buf.begin(), buf.begin() + n);
            history = received_;
        }
        // Waiters wake before the script has run, so a true wait_for() does not mean that the
        // reply was sent.
        cv_.notify_all();
        for (const auto& reply : script_(history))
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
}

// Maps the code to a digest name and an RSA padding. A pad of 0 leaves the padding alone, as for
// codes 1 to 3.
rsp::Bytes sign_with(EVP_PKEY* key, std::uint8_t code, const rsp::Bytes& message) {
    const char* md = nullptr;
    int pad = 0;
    switch (code) {
        case 1: md = "SHA256"; break;
        case 2: md = "SHA384"; break;
        // No digest name: this suits keys such as Ed25519 whose scheme does its own hashing.
        case 3: break;
        case 4: md = "SHA256"; pad = RSA_PKCS1_PADDING; break;
        case 5: md = "SHA384"; pad = RSA_PKCS1_PADDING; break;
        case 6: md = "SHA512"; pad = RSA_PKCS1_PADDING; break;
        case 7: md = "SHA256"; pad = RSA_PKCS1_PSS_PADDING; break;
        case 8: md = "SHA384"; pad = RSA_PKCS1_PSS_PADDING; break;
        case 9: md = "SHA512"; pad = RSA_PKCS1_PSS_PADDING; break;
        default: return {};
    }
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestSignInit_ex(ctx.get(), &pctx, md, nullptr, nullptr, key, nullptr) != 1) return {};
    if (pad) EVP_PKEY_CTX_set_rsa_padding(pctx, pad);
    // The salt is as long as the digest, so 32 bytes for code 7 and 64 for code 9.
    if (pad == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    std::size_t len = 0;
    // The first call only asks for the maximum size. The second stores the real one in len, which
    // can be smaller for ECDSA, hence the final resize.
    if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) return {};
    rsp::Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) return {};
    sig.resize(len);
    return sig;
}

UdpSigner::UdpSigner(EvpPkeyPtr key)
    : key_(std::move(key)), peer_([this](const std::vector<rsp::Bytes>& history) { return answer(history.back()); }) {}

// Changes all three values under one lock, so answer() cannot pair a new mode with an old status
// or text.
void UdpSigner::set_mode(Mode m, std::uint16_t status, std::string text) {
    std::lock_guard lock(mu_);
    mode_ = m;
    status_ = status;
    text_ = std::move(text);
}

std::vector<SeenRequest> UdpSigner::seen() const {
    std::lock_guard lock(mu_);
    return seen_;
}

// Runs on the peer's thread. A datagram that does not decode is neither recorded nor answered.
std::vector<rsp::Bytes> UdpSigner::answer(const rsp::Bytes& request) {
    auto decoded = rsp::decode_message(request);
    auto* m = std::get_if<rsp::RspMessage>(&decoded);
    if (!m) return {};
    Mode mode;
    std::uint16_t status;
    std::string text;
    {
        std::lock_guard lock(mu_);
        // Recorded before the mode is looked at, so requests met with silence also show up in
        // seen().
        seen_.push_back({m->algorithm, m->certificate_id, m->token, m->payload.size()});
        mode = mode_;
        status = status_;
        text = text_;
    }
    rsp::RspMessage reply;
    reply.flags = rsp::flag::RESPONSE;
    reply.algorithm = m->algorithm;
    reply.request_id = m->request_id;
    reply.certificate_id = m->certificate_id;
    switch (mode) {
        case Mode::Silent: return {};
        case Mode::Empty: break;
        case Mode::Error:
            reply.flags |= rsp::flag::ERROR;
            reply.payload = rsp::encode_error_payload(status, text);
            break;
        // A failed signature comes back empty, which makes the same reply as Mode::Empty.
        case Mode::Sign: reply.payload = sign_with(key_.get(), m->algorithm, m->payload); break;
    }
    auto out = rsp::encode_message(reply);
    if (auto* bytes = std::get_if<rsp::Bytes>(&out)) return {*bytes};
    return {};
}

asio::ip::udp::endpoint closed_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    asio::ip::udp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    ::getsockname(fd, ep.data(), &len);
    ::close(fd);
    // The endpoint still holds the port that the system picked for the bind to port 0, read back
    // before the socket was closed.
    return ep;
}

}  // namespace vellumgate::testing
