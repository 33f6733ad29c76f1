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
#include <deque>
#include <variant>
#include <vector>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "common/log.hpp"
#include "common/openssl_ptr.hpp"
#include "common/deadline.hpp"
#include "common/io.hpp"
#include "remote_key/signer_pool.hpp"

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

namespace {

// One signer: the exchange as it always was.
asio::awaitable<Result<RspResponse>> single_exchange(std::shared_ptr<const RemoteKeyConfig> cfg_handle,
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
            auto receive = socket.async_receive(asio::buffer(buffer), use_nothrow);
            auto received = co_await before_deadline(std::move(receive), timer);
            if (co_await cancelled()) co_return cancelled_error();
            if (!received) break;  // the attempt's deadline passed
            auto [recv_ec, n] = *received;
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
                                  reply.certificate_id, std::move(reply.token), std::move(reply.payload),
                                  signer};
        }
        VG_DEBUG(TARGET, "RSP request timed out", log::field("attempt", attempt),
                 log::field("signer", format_endpoint(signer)));
        if (attempt >= attempt_count) break;
    }
    co_return Error(fmt::format("no response from signer {} after {} attempt(s) of {}", format_endpoint(signer),
                                attempt_count, format_duration(cfg.timeout)));
}

// What one exchange across several signers shares with the receive handlers
// of its sockets, which may run after the coroutine has ended.
struct PoolState {
    struct Slot {
        std::optional<asio::ip::udp::socket> socket;  // opened on its first send
        std::uint64_t generation = 0;                 // bumped when the socket is replaced
        rsp::Bytes buffer;
    };
    struct Arrival {
        std::size_t member;
        std::error_code ec;
        rsp::Bytes datagram;
    };

    PoolState(const asio::any_io_executor& executor, std::size_t members, std::size_t capacity)
        : timer(executor), slots(members) {
        for (auto& s : slots) s.buffer.assign(capacity, 0);
    }

    bool done = false;
    asio::steady_timer timer;  // the coroutine's wait; a handler cancels it to wake it
    std::vector<Slot> slots;
    std::deque<Arrival> arrivals;

    void close_all() {
        done = true;
        for (auto& s : slots) s.socket.reset();
        timer.cancel();
    }
};

void arm_receive(const std::shared_ptr<PoolState>& st, std::size_t m) {
    auto& slot = st->slots[m];
    slot.socket->async_receive(asio::buffer(slot.buffer),
                               [st, m, generation = slot.generation](std::error_code ec, std::size_t n) {
                                   auto& slot = st->slots[m];
                                   if (st->done || generation != slot.generation || ec == asio::error::operation_aborted)
                                       return;
                                   st->arrivals.push_back(
                                       {m, ec, rsp::Bytes(slot.buffer.begin(), slot.buffer.begin() + (ec ? 0 : n))});
                                   if (!ec) arm_receive(st, m);
                                   st->timer.cancel();
                               });
}

// Several signers, one request id: the first send to the signer in best
// standing, each retransmission to the next, at most one hedged copy.
asio::awaitable<Result<RspResponse>> pool_exchange(std::shared_ptr<const RemoteKeyConfig> cfg_handle,
                                                   std::uint8_t flags, std::uint8_t algorithm, rsp::Bytes payload,
                                                   std::size_t receive_capacity, ExchangeOptions options) {
    co_await asio::this_coro::throw_if_cancelled(false);
    const RemoteKeyConfig& cfg = *cfg_handle;
    const SignerPool& pool = *cfg.pool;
    const std::size_t count = pool.members.size();
    auto executor = co_await asio::this_coro::executor;
    auto st = std::make_shared<PoolState>(executor, count, receive_capacity);

    auto request_id = draw_request_id();
    if (!request_id) co_return std::move(request_id).error();
    auto encoded = rsp::encode_request(flags, algorithm, *request_id, cfg.certificate_id, cfg.token, payload);
    if (auto* err = std::get_if<rsp::RspCodecError>(&encoded))
        co_return Error(rsp::to_string(*err)).context("encode RSP request");
    const rsp::Bytes& request = std::get<rsp::Bytes>(encoded);

    std::vector<std::size_t> order = pool.order(Clock::now());
    if (options.first) {
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (pool.members[order[i]].addr() == *options.first) {
                std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i),
                            order.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                break;
            }
        }
    }

    struct Send {
        std::size_t member;
        Clock::time_point deadline;
        std::uint32_t attempt;  // 0 for the hedged copy
        bool open = true;
    };
    std::vector<Send> sends;
    // The last failure: none (silence), an error, or a turned-down reply.
    std::variant<std::monostate, Error, RspResponse> last;
    const std::uint32_t attempt_count = cfg.attempts();
    std::uint32_t attempts = 0;
    std::size_t cursor = 0;
    Clock::time_point attempt_deadline{};
    std::optional<Clock::time_point> hedge_at;

    auto member_addr = [&](std::size_t m) { return format_endpoint(pool.members[m].addr()); };
    // Ends every open send of member m (it has had its say).
    auto close_sends = [&](std::size_t m) {
        for (auto& s : sends)
            if (s.member == m) s.open = false;
    };
    // Signers whose socket failed during this exchange: once every one has,
    // no attempt is left worth making.
    std::vector<bool> socket_error(count, false);
    auto socket_failed = [&](std::size_t m, const char* context, std::error_code ec) {
        socket_error[m] = true;
        increment(pool.members[m].counters->errors);
        pool.members[m].health->mark_down(Clock::now(), pool.down_for, ec.message());
        last = system_error(fmt::format("{} {}", context, member_addr(m)), ec);
        st->slots[m].socket.reset();
        ++st->slots[m].generation;
        close_sends(m);
    };
    auto open_sends = [&] { return std::any_of(sends.begin(), sends.end(), [](const Send& s) { return s.open; }); };

    // Sends the request to the next signer in turn; `attempt` 0 marks the
    // hedged copy. A local failure is recorded and leaves nothing open.
    auto send_next = [&](std::uint32_t attempt) -> asio::awaitable<void> {
        const std::size_t m = order[cursor++ % count];
        auto& slot = st->slots[m];
        if (!slot.socket) {
            const auto& addr = pool.members[m].addr();
            auto local = addr.address().is_v6() ? asio::ip::udp::endpoint(asio::ip::udp::v6(), 0)
                                                : asio::ip::udp::endpoint(asio::ip::udp::v4(), 0);
            std::error_code ec;
            asio::ip::udp::socket socket(executor);
            socket.open(local.protocol(), ec);
            if (!ec) socket.bind(local, ec);
            if (ec) {
                last = system_error("bind RSP client socket", ec);
                co_return;
            }
            socket.connect(addr, ec);
            if (ec) {
                last = system_error("connect RSP client socket", ec);
                co_return;
            }
            slot.socket.emplace(std::move(socket));
            ++slot.generation;
            arm_receive(st, m);
        }
        auto [send_ec, sent] = co_await slot.socket->async_send(asio::buffer(request), use_nothrow);
        (void)sent;
        if (st->done || co_await cancelled()) co_return;
        if (send_ec) {
            socket_failed(m, "send RSP request to", send_ec);
            co_return;
        }
        increment(pool.members[m].counters->requests);
        if (attempt == 0) increment(pool.members[m].counters->hedges);
        auto deadline = deadline_after(Clock::now(), cfg.timeout);
        sends.push_back({m, deadline ? *deadline : Clock::time_point::max(), attempt});
    };

    while (true) {
        // Received datagrams and socket errors, in arrival order.
        while (!st->arrivals.empty()) {
            PoolState::Arrival a = std::move(st->arrivals.front());
            st->arrivals.pop_front();
            const std::size_t m = a.member;
            if (a.ec) {
                socket_failed(m, "receive RSP response from", a.ec);
                continue;
            }
            auto decoded = rsp::decode_message(a.datagram);
            if (auto* err = std::get_if<rsp::RspCodecError>(&decoded)) {
                VG_DEBUG(TARGET, fmt::format("ignoring undecodable RSP datagram: {}", rsp::to_string(*err)),
                         log::field("signer", member_addr(m)));
                increment(pool.members[m].counters->errors);
                last = Error(fmt::format("undecodable reply from signer {}: {}", member_addr(m), rsp::to_string(*err)));
                close_sends(m);
                continue;
            }
            auto& reply = std::get<rsp::RspMessage>(decoded);
            if (!(reply.flags & rsp::flag::RESPONSE)) continue;  // an echo of a request, not an answer
            if (reply.request_id != *request_id) {
                VG_DEBUG(TARGET, "ignoring RSP reply to another request", log::field("signer", member_addr(m)));
                increment(pool.members[m].counters->errors);
                last = Error(fmt::format("signer {} replied to another request", member_addr(m)));
                close_sends(m);
                continue;
            }
            pool.members[m].health->mark_up();  // it answered
            RspResponse response{reply.flags,          reply.algorithm,        reply.request_id,
                                 reply.certificate_id, std::move(reply.token), std::move(reply.payload),
                                 pool.members[m].addr()};
            if (options.check) {
                if (auto refused = options.check(response)) {
                    VG_DEBUG(TARGET, "signer reply turned down", log::field("signer", member_addr(m)),
                             log::quoted("reason", refused->alternate()));
                    increment(pool.members[m].counters->errors);
                    last = std::move(response);
                    close_sends(m);
                    continue;
                }
            }
            st->close_all();
            co_return response;
        }

        const auto now = Clock::now();
        for (auto& s : sends) {
            if (!s.open || now < s.deadline) continue;
            s.open = false;
            increment(pool.members[s.member].counters->timeouts);
            pool.members[s.member].health->mark_down(now, pool.down_for, "timeout");
            VG_DEBUG(TARGET, "RSP request timed out", log::field("attempt", s.attempt),
                     log::field("signer", member_addr(s.member)));
            if (std::holds_alternative<RspResponse>(last)) continue;  // a refusal says more than silence
            last = std::monostate{};
        }
        if (hedge_at && now >= *hedge_at) {
            hedge_at.reset();
            co_await send_next(0);
            if (co_await cancelled()) break;
            continue;  // look at what arrived meanwhile
        }
        const bool all_failed = std::all_of(socket_error.begin(), socket_error.end(), [](bool f) { return f; });
        if (all_failed && !open_sends()) break;
        // Next attempt: when this one's time is up, or nothing is left to wait for.
        if (attempts < attempt_count && (attempts == 0 || now >= attempt_deadline || !open_sends())) {
            ++attempts;
            const auto sent_at = Clock::now();
            auto deadline = deadline_after(sent_at, cfg.timeout);
            attempt_deadline = deadline ? *deadline : Clock::time_point::max();
            if (attempts == 1 && pool.hedge > std::chrono::milliseconds::zero()) hedge_at = sent_at + pool.hedge;
            co_await send_next(attempts);
            if (co_await cancelled()) break;
            continue;
        }
        if (!open_sends()) break;  // every attempt used, nothing left to wait for

        auto wake = Clock::time_point::max();
        for (const auto& s : sends)
            if (s.open) wake = std::min(wake, s.deadline);
        if (hedge_at) wake = std::min(wake, *hedge_at);
        if (attempts < attempt_count) wake = std::min(wake, attempt_deadline);
        if (st->arrivals.empty()) {
            st->timer.expires_at(wake);
            co_await st->timer.async_wait(use_nothrow);
        }
        if (co_await cancelled()) break;
    }

    const bool was_cancelled = co_await cancelled();
    st->close_all();
    if (was_cancelled) co_return cancelled_error();
    if (auto* reply = std::get_if<RspResponse>(&last)) co_return std::move(*reply);
    if (auto* err = std::get_if<Error>(&last)) co_return std::move(*err);
    co_return Error(fmt::format("no response from signers {} after {} attempt(s) of {}", pool.addresses(),
                                attempt_count, format_duration(cfg.timeout)));
}

}  // namespace

asio::awaitable<Result<RspResponse>> async_exchange(std::shared_ptr<const RemoteKeyConfig> cfg, std::uint8_t flags,
                                                    std::uint8_t algorithm, rsp::Bytes payload,
                                                    std::size_t receive_capacity, ExchangeOptions options) {
    if (cfg->pool && cfg->pool->members.size() > 1)
        return pool_exchange(std::move(cfg), flags, algorithm, std::move(payload), receive_capacity,
                             std::move(options));
    return single_exchange(std::move(cfg), flags, algorithm, std::move(payload), receive_capacity);
}

namespace {

// co_spawn hands back only default-constructible results; this one lands
// where the caller wants it.
asio::awaitable<void> exchange_into(std::optional<Result<RspResponse>>& out,
                                    std::shared_ptr<const RemoteKeyConfig> cfg, std::uint8_t flags,
                                    std::uint8_t algorithm, rsp::Bytes payload, std::size_t receive_capacity,
                                    ExchangeOptions options) {
    out.emplace(co_await async_exchange(std::move(cfg), flags, algorithm, std::move(payload), receive_capacity,
                                        std::move(options)));
}

}  // namespace

Result<RspResponse> exchange(const RemoteKeyConfig& cfg, std::uint8_t flags, std::uint8_t algorithm,
                             rsp::ByteView payload, std::size_t receive_capacity, ExchangeOptions options) {
    asio::io_context io(1);
    // Non-owning handle: `cfg` outlives the loop run below.
    std::shared_ptr<const RemoteKeyConfig> borrowed(std::shared_ptr<const RemoteKeyConfig>{}, &cfg);
    std::optional<Result<RspResponse>> out;
    asio::co_spawn(io,
                   exchange_into(out, std::move(borrowed), flags, algorithm,
                                 rsp::Bytes(payload.begin(), payload.end()), receive_capacity, std::move(options)),
                   [&out](std::exception_ptr e) {
                       // Only resource exhaustion can throw in there.
                       if (e) out.emplace(Error("RSP exchange failed unexpectedly"));
                   });
    io.run();
    if (!out) return Error("RSP exchange ended without a result");
    return std::move(*out);
}

}  // namespace vellumgate
