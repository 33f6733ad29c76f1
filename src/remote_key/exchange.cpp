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

#include "common/fresh_socket.hpp"
#include "common/log.hpp"
#include "common/openssl_ptr.hpp"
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

// One signer of an exchange. A signer configured as one of several has the
// process's health record and the route's counters for it; a route's only
// signer has neither (its standing would choose nothing, and it has no
// counters of its own).
struct Member {
    asio::ip::udp::endpoint addr;
    SignerHealth* health = nullptr;
    SignerMetrics* counters = nullptr;

    void count(Counter SignerMetrics::*which) const {
        if (counters) increment(counters->*which);
    }
    void mark_down(Clock::time_point now, std::chrono::seconds down_for, std::string_view reason) const {
        if (health) health->mark_down(now, down_for, reason);
    }
    void mark_up() const {
        if (health) health->mark_up();
    }
};

// What one exchange shares with the receive handlers of its sockets, which
// may run after the coroutine has ended.
struct ExchangeState {
    struct Slot {
        std::optional<asio::ip::udp::socket> socket;  // opened on its first send
        std::uint64_t generation = 0;                 // bumped when the socket is replaced
        rsp::Bytes buffer;                            // one per signer, reused for every datagram
        bool receiving = false;                       // a receive is armed on the socket
        std::optional<Clock::time_point> repoll_at;   // a refused receive waits until then
    };
    struct Arrival {
        std::size_t member;
        std::error_code ec;
        rsp::Bytes datagram;
    };

    ExchangeState(const asio::any_io_executor& executor, std::size_t members, std::size_t capacity)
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

void arm_receive(const std::shared_ptr<ExchangeState>& st, std::size_t m) {
    auto& slot = st->slots[m];
    slot.receiving = true;
    slot.socket->async_receive(asio::buffer(slot.buffer),
                               [st, m, generation = slot.generation](std::error_code ec, std::size_t n) {
                                   auto& slot = st->slots[m];
                                   if (st->done || generation != slot.generation || ec == asio::error::operation_aborted)
                                       return;
                                   slot.receiving = false;
                                   st->arrivals.push_back(
                                       {m, ec, rsp::Bytes(slot.buffer.begin(), slot.buffer.begin() + (ec ? 0 : n))});
                                   if (!ec) arm_receive(st, m);
                                   st->timer.cancel();
                               });
}

// The exchange, for a route's only signer (a pool of one) and for several.
//
// Every signer gets its own connected socket (the kernel then delivers only
// that signer's datagrams and reports its closed port as a refusal) and the
// same request id, so a reply to any transmission answers the request. The
// first send goes to the signer in best standing, each retransmission to the
// next one in turn, and with a hedge delay one copy to the next one when the
// delay passes without a reply.
//
// A fault of one signer (a refused port, a datagram that does not decode, a
// reply to another request, a reply the check turns down) moves the request
// on when another signer can take it over: the fault counts against its
// signer and that signer's wait ends. With nobody to take over, a refusal or
// a stray datagram only makes the attempt wait on until its deadline (the
// port may open, the right reply may still come: the timing a single
// signer has always had), and a turned-down reply is the outcome at once.
asio::awaitable<Result<RspResponse>> run_exchange(std::shared_ptr<const RemoteKeyConfig> cfg_handle,
                                                  std::uint8_t flags, std::uint8_t algorithm, rsp::Bytes payload,
                                                  std::size_t receive_capacity, ExchangeOptions options) {
    // Cancellation is checked after every await instead of thrown, so that
    // it ends the exchange as a value.
    co_await asio::this_coro::throw_if_cancelled(false);
    const RemoteKeyConfig& cfg = *cfg_handle;

    std::vector<Member> members;
    std::vector<std::size_t> order;
    std::chrono::seconds down_for{0};
    std::chrono::milliseconds hedge{0};
    if (cfg.pool && !cfg.pool->members.empty()) {
        const SignerPool& pool = *cfg.pool;
        for (const auto& m : pool.members) members.push_back({m.addr(), m.health.get(), m.counters.get()});
        order = pool.order(Clock::now());
        down_for = pool.down_for;
        hedge = pool.hedge;
    } else {
        members.push_back({cfg.signer_addr});
        order.push_back(0);
    }
    const std::size_t count = members.size();
    const bool others_to_ask = count > 1;

    auto executor = co_await asio::this_coro::executor;
    auto st = std::make_shared<ExchangeState>(executor, count, receive_capacity);

    auto request_id = draw_request_id();
    if (!request_id) co_return std::move(request_id).error();
    auto encoded = rsp::encode_request(flags, algorithm, *request_id, cfg.certificate_id, cfg.token, payload);
    if (auto* err = std::get_if<rsp::RspCodecError>(&encoded))
        co_return Error(rsp::to_string(*err)).context("encode RSP request");
    const rsp::Bytes& request = std::get<rsp::Bytes>(encoded);

    if (options.first) {
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (members[order[i]].addr == *options.first) {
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

    auto member_addr = [&](std::size_t m) { return format_endpoint(members[m].addr); };
    // With several signers an error names the one it came from.
    auto socket_context = [&](std::string_view what, std::string_view preposition, std::size_t m) {
        return others_to_ask ? fmt::format("{} {} {}", what, preposition, member_addr(m)) : std::string(what);
    };
    // Ends every open send of member m (it has had its say).
    auto close_sends = [&](std::size_t m) {
        for (auto& s : sends)
            if (s.member == m) s.open = false;
    };
    // Signers whose socket failed during this exchange: once every one has,
    // no attempt is left worth making.
    std::vector<bool> socket_error(count, false);
    auto socket_failed = [&](std::size_t m, Error error, std::string_view reason) {
        socket_error[m] = true;
        members[m].count(&SignerMetrics::errors);
        members[m].mark_down(Clock::now(), down_for, reason);
        last = std::move(error);
        st->slots[m].socket.reset();
        ++st->slots[m].generation;
        st->slots[m].repoll_at.reset();
        st->slots[m].receiving = false;
        close_sends(m);
    };
    // The kernel's word that the signer's port is closed. With nobody to
    // take over it is polled again shortly, until the attempt's deadline.
    auto refused = [&](std::size_t m, std::string_view what, std::string_view preposition, std::error_code ec) {
        if (others_to_ask) {
            socket_failed(m, system_error(socket_context(what, preposition, m), ec), ec.message());
            return;
        }
        if (st->slots[m].receiving) return;  // the armed receive is still waiting
        const auto now = Clock::now();
        const auto remaining = attempt_deadline > now ? attempt_deadline - now : Clock::duration::zero();
        st->slots[m].repoll_at = now + std::min<Clock::duration>(remaining, REFUSED_REPOLL);
    };
    auto open_sends = [&] { return std::any_of(sends.begin(), sends.end(), [](const Send& s) { return s.open; }); };

    // Sends the request to the next signer in turn; `attempt` 0 marks the
    // hedged copy. A local failure is recorded and leaves nothing open.
    auto send_next = [&](std::uint32_t attempt) -> asio::awaitable<void> {
        const std::size_t m = order[cursor++ % count];
        auto& slot = st->slots[m];
        if (!slot.socket) {
            const auto& addr = members[m].addr;
            auto local = addr.address().is_v6() ? asio::ip::udp::endpoint(asio::ip::udp::v6(), 0)
                                                : asio::ip::udp::endpoint(asio::ip::udp::v4(), 0);
            // Non-blocking from the start, and bound by the kernel on
            // connect (an ephemeral port, as an explicit bind to port 0).
            asio::ip::udp::socket socket(executor);
            std::error_code ec = open_non_blocking(socket, local);
            if (ec) {
                socket_error[m] = true;
                last = system_error("bind RSP client socket", ec);
                co_return;
            }
            socket.connect(addr, ec);
            if (ec) {
                socket_error[m] = true;
                last = system_error("connect RSP client socket", ec);
                co_return;
            }
            slot.socket.emplace(std::move(socket));
            ++slot.generation;
            arm_receive(st, m);
        }
        auto [send_ec, sent] = co_await slot.socket->async_send(asio::buffer(request), use_nothrow);
        if (st->done || co_await cancelled()) co_return;
        if (send_ec == asio::error::connection_refused) {
            // The refusal of an earlier transmission, reported by this send:
            // it says nothing about this datagram.
            refused(m, "send RSP request", "to", send_ec);
            if (!slot.socket) co_return;
            // The error is consumed now; send this one again.
            std::tie(send_ec, sent) = co_await slot.socket->async_send(asio::buffer(request), use_nothrow);
            if (st->done || co_await cancelled()) co_return;
        }
        (void)sent;
        if (send_ec) {
            socket_failed(m, system_error(socket_context("send RSP request", "to", m), send_ec), send_ec.message());
            co_return;
        }
        members[m].count(&SignerMetrics::requests);
        if (attempt == 0) members[m].count(&SignerMetrics::hedges);
        auto deadline = deadline_after(Clock::now(), cfg.timeout);
        sends.push_back({m, deadline ? *deadline : Clock::time_point::max(), attempt});
        if (attempt != 0) attempt_deadline = sends.back().deadline;
    };

    while (true) {
        // Received datagrams and socket errors, in arrival order.
        while (!st->arrivals.empty()) {
            ExchangeState::Arrival a = std::move(st->arrivals.front());
            st->arrivals.pop_front();
            const std::size_t m = a.member;
            if (a.ec == asio::error::connection_refused) {
                refused(m, "receive RSP response", "from", a.ec);
                continue;
            }
            if (a.ec) {
                socket_failed(m, system_error(socket_context("receive RSP response", "from", m), a.ec),
                              a.ec.message());
                continue;
            }
            auto decoded = rsp::decode_message(a.datagram);
            if (auto* err = std::get_if<rsp::RspCodecError>(&decoded)) {
                const std::string text = fmt::format("ignoring undecodable RSP datagram: {}", rsp::to_string(*err));
                if (!others_to_ask) {
                    VG_DEBUG(TARGET, text);
                    continue;
                }
                VG_DEBUG(TARGET, text, log::field("signer", member_addr(m)));
                members[m].count(&SignerMetrics::errors);
                last = Error(fmt::format("undecodable reply from signer {}: {}", member_addr(m), rsp::to_string(*err)));
                close_sends(m);
                continue;
            }
            auto& reply = std::get<rsp::RspMessage>(decoded);
            if (!(reply.flags & rsp::flag::RESPONSE)) continue;  // an echo of a request, not an answer
            if (reply.request_id != *request_id) {
                if (!others_to_ask) continue;
                VG_DEBUG(TARGET, "ignoring RSP reply to another request", log::field("signer", member_addr(m)));
                members[m].count(&SignerMetrics::errors);
                last = Error(fmt::format("signer {} replied to another request", member_addr(m)));
                close_sends(m);
                continue;
            }
            members[m].mark_up();  // it answered
            RspResponse response;
            response.flags = reply.flags;
            response.algorithm = reply.algorithm;
            response.request_id = reply.request_id;
            response.certificate_id = reply.certificate_id;
            response.token = std::move(reply.token);
            response.payload = std::move(reply.payload);
            response.from = members[m].addr;
            if (options.check) {
                if (auto refusal = options.check(response)) {
                    response.turned_down = std::move(refusal);
                    if (!others_to_ask) {
                        st->close_all();
                        co_return response;
                    }
                    VG_DEBUG(TARGET, "signer reply turned down", log::field("signer", member_addr(m)),
                             log::quoted("reason", response.turned_down->alternate()));
                    members[m].count(&SignerMetrics::errors);
                    last = std::move(response);
                    close_sends(m);
                    continue;
                }
            }
            st->close_all();
            co_return response;
        }

        const auto now = Clock::now();
        for (std::size_t m = 0; m < count; ++m) {
            auto& slot = st->slots[m];
            if (slot.repoll_at && now >= *slot.repoll_at) {
                slot.repoll_at.reset();
                if (slot.socket && !slot.receiving) arm_receive(st, m);
            }
        }
        for (auto& s : sends) {
            if (!s.open || now < s.deadline) continue;
            s.open = false;
            members[s.member].count(&SignerMetrics::timeouts);
            members[s.member].mark_down(now, down_for, "timeout");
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
            attempt_deadline = sent_at;  // until the send sets it
            if (attempts == 1 && hedge > std::chrono::milliseconds::zero()) hedge_at = sent_at + hedge;
            co_await send_next(attempts);
            if (co_await cancelled()) break;
            continue;
        }
        if (!open_sends()) break;  // every attempt used, nothing left to wait for

        auto wake = Clock::time_point::max();
        for (const auto& s : sends)
            if (s.open) wake = std::min(wake, s.deadline);
        for (const auto& slot : st->slots)
            if (slot.repoll_at) wake = std::min(wake, *slot.repoll_at);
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
    std::string signers;
    for (const auto& m : members) {
        if (!signers.empty()) signers += ',';
        signers += format_endpoint(m.addr);
    }
    co_return Error(fmt::format("no response from {} {} after {} attempt(s) of {}",
                                others_to_ask ? "signers" : "signer", signers, attempt_count,
                                format_duration(cfg.timeout)));
}

}  // namespace

asio::awaitable<Result<RspResponse>> async_exchange(std::shared_ptr<const RemoteKeyConfig> cfg, std::uint8_t flags,
                                                    std::uint8_t algorithm, rsp::Bytes payload,
                                                    std::size_t receive_capacity, ExchangeOptions options) {
    return run_exchange(std::move(cfg), flags, algorithm, std::move(payload), receive_capacity, std::move(options));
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
