// One RSP request/reply exchange with a signer over UDP: per-attempt
// deadline, retransmission of identical bytes, reply matching by request id
// and the RESPONSE flag, stray and undecodable datagrams ignored.
//
// The exchange is written once, as a coroutine; the blocking form runs that
// same coroutine to completion on a private io_context.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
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
};

inline constexpr std::size_t SIGN_REPLY_CAPACITY = 4096;
inline constexpr std::size_t CERT_REPLY_CAPACITY = 65507;

// One exchange, run by the awaiting coroutine on its own executor. It
// honours terminal cancellation through the awaiting coroutine's
// cancellation state (bind a slot to the co_spawn completion): a cancelled
// exchange sends nothing more, closes its socket at once and ends with the
// error "exchange cancelled".
asio::awaitable<Result<RspResponse>> async_exchange(std::shared_ptr<const RemoteKeyConfig> cfg, std::uint8_t flags,
                                                    std::uint8_t algorithm, rsp::Bytes payload,
                                                    std::size_t receive_capacity);

// The same exchange, blocking the calling thread on a private loop until it
// ends. Never call it on a worker's event loop.
Result<RspResponse> exchange(const RemoteKeyConfig& cfg, std::uint8_t flags, std::uint8_t algorithm,
                             rsp::ByteView payload, std::size_t receive_capacity);

}  // namespace vellumgate
