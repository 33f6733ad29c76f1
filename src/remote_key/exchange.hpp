// One RSP request/reply exchange with a signer over UDP: per-attempt
// deadline, retransmission of identical bytes, reply matching by request id
// and the RESPONSE flag, stray and undecodable datagrams ignored.
//
// The exchange is written once, as an asynchronous operation on an Asio
// event loop; the blocking form runs that same operation to completion on a
// private io_context.
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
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

// A running exchange. `cancel` completes it at once with the error
// "exchange cancelled" (used when a connection goes away mid-signature).
class PendingExchange {
public:
    virtual ~PendingExchange() = default;
    virtual void cancel() = 0;
};

using ExchangeCallback = std::function<void(Result<RspResponse>)>;

// Starts an exchange on `executor`; `done` runs exactly once, on that executor.
std::shared_ptr<PendingExchange> start_exchange(asio::any_io_executor executor,
                                                std::shared_ptr<const RemoteKeyConfig> cfg, std::uint8_t flags,
                                                std::uint8_t algorithm, rsp::Bytes payload,
                                                std::size_t receive_capacity, ExchangeCallback done);

// Blocks the calling thread until the exchange ends. Never call it on a
// worker's event loop.
Result<RspResponse> exchange(const RemoteKeyConfig& cfg, std::uint8_t flags, std::uint8_t algorithm,
                             rsp::ByteView payload, std::size_t receive_capacity);

}  // namespace vellumgate
