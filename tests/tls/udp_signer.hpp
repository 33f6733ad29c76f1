// A signer on a loopback UDP port inside the test process: signs each RSP
// request with the private key, or answers as told, and records what it saw.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/openssl_ptr.hpp"
#include "remote_key/codec.hpp"

namespace vellumgate::testing {

// Only the payload's length is kept, so tests can check its size but not its contents.
struct SeenRequest {
    std::uint8_t algorithm = 0;
    std::uint64_t certificate_id = 0;
    rsp::Bytes token;
    std::size_t payload_len = 0;
};

// One background thread runs run() and receives the requests; the test steers it through
// set_mode() and set_delay() and inspects it through seen(). mu_ guards the mode, its status and
// text, and the recorded requests, while stop_ and delay_ms_ are atomics used without the lock.
class UdpSigner {
public:
    // Empty still sends a well-formed response, just without a payload; Silent records the request
    // but sends nothing.
    enum class Mode { Sign, Error, Empty, Silent };

    // Port 0 lets the system pick a free port, which endpoint() then reports. The thread starts in
    // the body, once every member is initialised, including those declared after thread_.
    explicit UdpSigner(EvpPkeyPtr key) : key_(std::move(key)), socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { run(); });
    }
    ~UdpSigner() {
        // The flag must be set before the wake-up datagram: run() blocks in receive_from and tests
        // stop_ right after it returns. The join may still have to wait out a configured delay.
        stop_ = true;
        std::error_code ec;
        // Wake the receive with a datagram to ourselves.
        asio::ip::udp::socket s(io_, asio::ip::udp::v4());
        s.send_to(asio::buffer("x", 1), endpoint(), 0, ec);
        thread_.join();
    }

    asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    void set_mode(Mode m, std::uint16_t status = 0, std::string text = {}) {
        std::lock_guard lock(mu_);
        mode_ = m;
        status_ = status;
        text_ = std::move(text);
    }
    void set_delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void run() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            asio::ip::udp::endpoint from;
            std::error_code ec;
            std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec || stop_) continue;
            auto decoded = rsp::decode_message(rsp::ByteView(buf.data(), n));
            auto* m = std::get_if<rsp::RspMessage>(&decoded);
            if (!m) continue;
            Mode mode;
            std::uint16_t status;
            std::string text;
            {
                // Mode, status and text are copied together, so a set_mode() during the delay
                // below affects only later requests. Recording happens here too, so seen() can
                // show a request whose reply is still pending.
                std::lock_guard lock(mu_);
                seen_.push_back({m->algorithm, m->certificate_id, m->token, m->payload.size()});
                mode = mode_;
                status = status_;
                text = text_;
            }
            // The sleep blocks the receiving thread, so delays add up: with 100 ms, two requests
            // arriving together are answered after about 100 and 200 ms.
            if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
            rsp::RspMessage reply;
            reply.flags = rsp::flag::RESPONSE;
            reply.algorithm = m->algorithm;
            reply.request_id = m->request_id;
            reply.certificate_id = m->certificate_id;
            switch (mode) {
                case Mode::Silent: continue;
                case Mode::Empty: break;
                case Mode::Error:
                    reply.flags |= rsp::flag::ERROR;
                    reply.payload = rsp::encode_error_payload(status, text);
                    break;
                case Mode::Sign: reply.payload = sign(m->algorithm, m->payload); break;
            }
            auto out = rsp::encode_message(reply);
            if (auto* bytes = std::get_if<rsp::Bytes>(&out)) socket_.send_to(asio::buffer(*bytes), from, 0, ec);
        }
    }

    // An unknown code or a failed signing call gives empty bytes, which run() sends as a normal
    // response without payload, just as Mode::Empty does.
    rsp::Bytes sign(std::uint8_t code, const rsp::Bytes& msg) {
        const char* md = nullptr;
        int pad = 0;
        switch (code) {
            case 1: md = "SHA256"; break;
            case 2: md = "SHA384"; break;
            // md stays null, which leaves the digest to the key type; Ed25519 keys, for instance,
            // accept no separate digest in OpenSSL.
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
        if (EVP_DigestSignInit_ex(ctx.get(), &pctx, md, nullptr, nullptr, key_.get(), nullptr) != 1) return {};
        if (pad) EVP_PKEY_CTX_set_rsa_padding(pctx, pad);
        if (pad == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
        std::size_t len = 0;
        // This call only asks for the largest possible size. ECDSA signatures vary in length, so
        // the second call may write fewer bytes, and the buffer is then cut to len.
        if (EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1) return {};
        rsp::Bytes sig(len);
        if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) return {};
        sig.resize(len);
        return sig;
    }

    EvpPkeyPtr key_;
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> delay_ms_{0};
    mutable std::mutex mu_;
    Mode mode_ = Mode::Sign;
    std::uint16_t status_ = 0;
    std::string text_;
    std::vector<SeenRequest> seen_;
};

}  // namespace vellumgate::testing
