/*
 * Spreads new connections over a list of upstream addresses and steers them away from those that
 * failed recently. connect takes a turn from a shared counter, builds a trial order from the
 * members' down marks, then passes one address after another to connect_upstream until a socket
 * comes back. Each outcome is written to the member's mark and counters, where later calls find
 * it.
 */
#include "proxy/upstream_pool.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/log.hpp"
#include "common/net.hpp"
#include "proxy/upstream.hpp"

namespace vellumgate {
namespace {

std::int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

UpstreamPool::UpstreamPool(const std::vector<std::string>& addresses, std::chrono::seconds fail_for)
    : fail_for_(fail_for) {
    for (const std::string& address : addresses) {
        // Held by pointer because the atomic inside makes a Member neither copyable nor movable,
        // which a growing vector would need.
        auto member = std::make_unique<Member>();
        member->address = address;
        members_.push_back(std::move(member));
    }
}

asio::awaitable<Result<asio::ip::tcp::socket>> UpstreamPool::connect(const asio::ip::tcp::endpoint& peer,
                                                                     BlockingPool& lookups,
                                                                     std::chrono::milliseconds timeout) const {
    if (members_.empty()) co_return Error("no upstream address");

    // This turn's order: the addresses in good standing from the next one
    // round, then the ones marked down (tried last, not never: a list whose
    // every address is marked still gets its chance).
    const std::size_t n = members_.size();
    // With three addresses and the counter at 7 the start is 1, so the round is 1, 2, 0; if 1 is
    // marked down, the order becomes 2, 0, 1.
    const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed) % n;
    const std::int64_t now = steady_now();
    std::vector<Member*> order;
    order.reserve(n);
    for (const bool want_up : {true, false}) {
        for (std::size_t i = 0; i < n; ++i) {
            Member* m = members_[(start + i) % n].get();
            const bool up = m->down_until.load(std::memory_order_relaxed) <= now;
            if (up == want_up) order.push_back(m);
        }
    }

    std::optional<Error> last;
    for (std::size_t i = 0; i < order.size(); ++i) {
        Member& m = *order[i];
        auto socket = co_await connect_upstream(m.address, lookups, timeout);
        if (socket) {
            m.down_until.store(0, std::memory_order_relaxed);
            increment(m.metrics->connections);
            co_return std::move(socket).value();
        }
        increment(m.metrics->connect_failures);
        // The clock is read again because the connect may have used up much of its timeout;
        // counting from `now` would shorten the mark by that time.
        m.down_until.store(steady_now() + fail_for_.count(), std::memory_order_relaxed);
        if (i + 1 < order.size()) {
            VG_WARN("vellumgate::proxy",
                    fmt::format("cannot reach upstream, trying the next: {}", socket.error().alternate()),
                    log::field("peer", format_endpoint(peer)), log::field("upstream", m.address));
        }
        last = std::move(socket).error();
    }
    co_return std::move(*last);
}

}  // namespace vellumgate
