// Turns one received datagram into the reply to send, if any. No I/O here:
// the UDP server feeds datagrams in and sends what comes out.
//
// Requests by flags: 0x00 signature request, 0x04 certificate query, 0x0C
// certificate query carrying a proof-of-work answer. Replies echo the
// request_id; errors carry an RspStatus and a short text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "challenge_book.hpp"
#include "key_set.hpp"
#include "options.hpp"
#include "remote_key/codec.hpp"

namespace vellumgate::signer {

class RequestHandler {
public:
    using Clock = std::chrono::steady_clock;

    // No tokens: every token is accepted. With `pow_bits`, certificate
    // queries are answered only with a solved challenge.
    RequestHandler(std::shared_ptr<const KeySet> keys, std::vector<std::string> tokens,
                   std::optional<std::uint8_t> pow_bits);

    // Takes effect for the next datagram.
    void replace_keys(std::shared_ptr<const KeySet> keys) { keys_ = std::move(keys); }

    // From the next datagram on, answer garbage of this kind (Off: none).
    void set_garbage(Garbage garbage) { garbage_ = garbage; }

    // Nothing for datagrams that deserve no answer: shorter than a header, or
    // themselves replies (answering those could start a loop between peers).
    std::optional<rsp::Bytes> handle(rsp::ByteView datagram, Clock::time_point now);

private:
    rsp::RspMessage sign(const rsp::RspMessage& req);
    rsp::RspMessage certificate(const rsp::RspMessage& req, Clock::time_point now);
    rsp::RspMessage pow_required(const rsp::RspMessage& req, Clock::time_point now);
    bool token_accepted(const rsp::Bytes& token) const;

    std::shared_ptr<const KeySet> keys_;
    std::vector<std::string> tokens_;
    std::optional<ChallengeBook> challenges_;
    Garbage garbage_ = Garbage::Off;
};

}  // namespace vellumgate::signer
