#include "remote_key/exchange.hpp"

#include <openssl/rand.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "common/log.hpp"
#include "common/openssl_ptr.hpp"
#include "common/io.hpp"

namespace vellumgate {
namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view TARGET = "vellumgate::remote_key";
// A closed signer port is reported by the kernel as a refusal on the next
// receive; the attempt keeps polling at this pace until its deadline.
constexpr auto REFUSED_REPOLL = std::chrono::milliseconds(10);

// The attempt's deadline, or nothing when the configured timeout is too large
// for the monotonic clock (now + timeout would overflow): such an attempt
// waits without deadline.
std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::chrono::milliseconds timeout) {
    if (timeout <= std::chrono::milliseconds::zero()) return now;
    auto room = Clock::time_point::max() - now;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= timeout) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

Result<std::uint64_t> draw_request_id() {
    unsigned char bytes[8];
    ERR_clear_error();
    if (RAND_bytes(bytes, sizeof bytes) != 1) return openssl_error("draw RSP request id");
    std::uint64_t id = 0;
    for (unsigned char b : bytes) id = (id << 8) | b;
    return id;
}

Error system_error(std::string context, const std::error_code& ec) {
    return Error::from(ec).context(std::move(context));
}

// After an await: true once the awaiting coroutine has been cancelled.
asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

Error cancelled_error() { return Error("exchange cancelled"); }

}  // namespace

asio::awaitable<Result<RspResponse>> async_exchange(std::shared_ptr<const RemoteKeyConfig> cfg_handle,
                                                    std::uint8_t flags, std::uint8_t algorithm, rsp::Bytes payload,
                                                    std::size_t receive_capacity) {
    // Cancellation is checked after every await instead of thrown, so that
    // it ends the exchange as a value.
    co_await asio::this_coro::throw_if_cancelled(false);
    const RemoteKeyConfig& cfg = *cfg_handle;
    const auto& signer = cfg.signer_addr;
    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(executor);  // closed when the frame unwinds
    asio::steady_timer timer(executor);
    std::error_code ec;

    auto local = signer.address().is_v6() ? asio::ip::udp::endpoint(asio::ip::udp::v6(), 0)
                                          : asio::ip::udp::endpoint(asio::ip::udp::v4(), 0);
    socket.open(local.protocol(), ec);
    if (!ec) socket.bind(local, ec);
    if (ec) co_return system_error("bind RSP client socket", ec);
    // Connected, so the kernel delivers only the signer's datagrams and
    // reports a closed signer port as a refusal.
    socket.connect(signer, ec);
    if (ec) co_return system_error("connect RSP client socket", ec);

    auto request_id = draw_request_id();
    if (!request_id) co_return std::move(request_id).error();
    auto encoded = rsp::encode_request(flags, algorithm, *request_id, cfg.certificate_id, cfg.token, payload);
    if (auto* err = std::get_if<rsp::RspCodecError>(&encoded))
        co_return Error(rsp::to_string(*err)).context("encode RSP request");
    const rsp::Bytes& request = std::get<rsp::Bytes>(encoded);
    rsp::Bytes buffer(receive_capacity, 0);

    const std::uint32_t attempt_count = cfg.attempts();
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto [send_ec, sent] = co_await socket.async_send(asio::buffer(request), use_nothrow);
        if (co_await cancelled()) co_return cancelled_error();
        if (send_ec == asio::error::connection_refused) {
            // A refusal of an earlier transmission that no receive has picked
            // up yet is reported by the next send; it says nothing about
            // this datagram, so send it again (the error is now consumed).
            std::tie(send_ec, sent) = co_await socket.async_send(asio::buffer(request), use_nothrow);
            if (co_await cancelled()) co_return cancelled_error();
        }
        if (send_ec) co_return system_error("send RSP request", send_ec);
        (void)sent;

        const auto deadline = deadline_after(Clock::now(), cfg.timeout);
        while (true) {
            std::optional<Clock::duration> remaining;
            if (deadline) {
                auto now = Clock::now();
                if (now >= *deadline) break;
                remaining = *deadline - now;
            }
            if (deadline) timer.expires_at(*deadline);
            else timer.expires_at(Clock::time_point::max());
            auto outcome = co_await (socket.async_receive(asio::buffer(buffer), use_nothrow) ||
                                     timer.async_wait(use_nothrow));
            if (co_await cancelled()) co_return cancelled_error();
            if (outcome.index() == 1) break;  // the attempt's deadline passed
            auto [recv_ec, n] = std::get<0>(outcome);
            if (recv_ec == asio::error::connection_refused) {
                auto pause = remaining ? std::min<Clock::duration>(*remaining, REFUSED_REPOLL) : Clock::duration(REFUSED_REPOLL);
                timer.expires_after(pause);
                co_await timer.async_wait(use_nothrow);
                if (co_await cancelled()) co_return cancelled_error();
                continue;
            }
            if (recv_ec) co_return system_error("receive RSP response", recv_ec);
            auto decoded = rsp::decode_message(rsp::ByteView(buffer.data(), n));
            if (auto* err = std::get_if<rsp::RspCodecError>(&decoded)) {
                VG_DEBUG(TARGET, fmt::format("ignoring undecodable RSP datagram: {}", rsp::to_string(*err)));
                continue;
            }
            auto& reply = std::get<rsp::RspMessage>(decoded);
            if (reply.request_id != *request_id || !(reply.flags & rsp::flag::RESPONSE)) continue;
            co_return RspResponse{reply.flags,          reply.algorithm,       reply.request_id,
                                  reply.certificate_id, std::move(reply.token), std::move(reply.payload)};
        }
        VG_DEBUG(TARGET, "RSP request timed out", log::field("attempt", attempt),
                 log::field("signer", format_endpoint(signer)));
        if (attempt >= attempt_count) break;
    }
    co_return Error(fmt::format("no response from signer {} after {} attempt(s) of {}", format_endpoint(signer),
                                attempt_count, format_duration(cfg.timeout)));
}

namespace {

// co_spawn hands back only default-constructible results; this one lands
// where the caller wants it.
asio::awaitable<void> exchange_into(std::optional<Result<RspResponse>>& out,
                                    std::shared_ptr<const RemoteKeyConfig> cfg, std::uint8_t flags,
                                    std::uint8_t algorithm, rsp::Bytes payload, std::size_t receive_capacity) {
    out.emplace(co_await async_exchange(std::move(cfg), flags, algorithm, std::move(payload), receive_capacity));
}

}  // namespace

Result<RspResponse> exchange(const RemoteKeyConfig& cfg, std::uint8_t flags, std::uint8_t algorithm,
                             rsp::ByteView payload, std::size_t receive_capacity) {
    asio::io_context io(1);
    // Non-owning handle: `cfg` outlives the loop run below.
    std::shared_ptr<const RemoteKeyConfig> borrowed(std::shared_ptr<const RemoteKeyConfig>{}, &cfg);
    std::optional<Result<RspResponse>> out;
    asio::co_spawn(io,
                   exchange_into(out, std::move(borrowed), flags, algorithm,
                                 rsp::Bytes(payload.begin(), payload.end()), receive_capacity),
                   [&out](std::exception_ptr e) {
                       // Only resource exhaustion can throw in there.
                       if (e) out.emplace(Error("RSP exchange failed unexpectedly"));
                   });
    io.run();
    if (!out) return Error("RSP exchange ended without a result");
    return std::move(*out);
}

}  // namespace vellumgate
