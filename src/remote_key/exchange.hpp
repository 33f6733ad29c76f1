// One RSP request/reply exchange with a signer over UDP: per-attempt
// deadline, retransmission of identical bytes, reply matching by request id
// and the RESPONSE flag, stray and undecodable datagrams ignored.
//
// The exchange is written once, as a coroutine; the blocking form runs that
// same coroutine to completion on a private io_context.
#pragma once

#include <asio/awaitable.hpp>

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "remote_key/codec.hpp"
#include "remote_key/config.hpp"

namespace vellumgate {

struct RspResponse {
    std::uint8_t flags = 0;
    std::uint8_t algorithm = 0;
    std::uint64_t request_id = 0;
    std::uint64_t certificate_id = 0;
    rsp::Bytes token;
    rsp::Bytes payload;
    asio::ip::udp::endpoint from;  // the signer that sent it
    // Set when the reply check turned this reply down and no signer's reply
    // passed: why it was turned down.
    std::optional<Error> turned_down;
};

// Whether a reply is usable: an error turns it down. A turned-down reply
// counts against its sender and the request moves on to another signer;
// with nobody else to ask (a route's only signer, or every signer turned
// down) the last turned-down reply is the outcome, with `turned_down` set.
using ReplyCheck = std::function<std::optional<Error>(const RspResponse&)>;

struct ExchangeOptions {
    ReplyCheck check;
    // Ask this signer first if it is among the route's (a proof of work goes
    // back to the signer that set the challenge).
    std::optional<asio::ip::udp::endpoint> first;
};

inline constexpr std::size_t SIGN_REPLY_CAPACITY = 4096;
inline constexpr std::size_t CERT_REPLY_CAPACITY = 65507;

// One exchange, run by the awaiting coroutine on its own executor (which
// must run its handlers one at a time: a worker's loop, a private loop). It
// honours terminal cancellation through the awaiting coroutine's
// cancellation state (bind a slot to the co_spawn completion): a cancelled
// exchange sends nothing more, closes its sockets at once and ends with the
// error "exchange cancelled".
//
// A route's only signer (`cfg.signer_addr`, no `cfg.pool`) is a pool of one.
// The first send goes to the signer in best standing, each retransmission to
// the next one, and a hedged copy to the next one when the pool's hedge delay
// passes without a reply; every signer gets its own socket, all carry the
// same request id, and the first usable reply wins.
asio::awaitable<Result<RspResponse>> async_exchange(std::shared_ptr<const RemoteKeyConfig> cfg, std::uint8_t flags,
                                                    std::uint8_t algorithm, rsp::Bytes payload,
                                                    std::size_t receive_capacity, ExchangeOptions options = {});

// The same exchange, blocking the calling thread on a private loop until it
// ends. Never call it on a worker's event loop.
Result<RspResponse> exchange(const RemoteKeyConfig& cfg, std::uint8_t flags, std::uint8_t algorithm,
                             rsp::ByteView payload, std::size_t receive_capacity, ExchangeOptions options = {});

}  // namespace vellumgate
