/*
 * Keeps each signer's standing and derives the order in which a pool's signers are tried. Pools
 * reach the records through shared pointers from one process-wide map, so a timeout seen on one
 * route reorders the others too. Marking changes the standing, and order() reads it afresh at each
 * call.
 */
#include "remote_key/signer_pool.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "common/log.hpp"
#include "common/net.hpp"

namespace vellumgate {
namespace {

constexpr std::string_view TARGET = "vellumgate::remote_key";

}  // namespace

bool SignerHealth::down_at(Clock::time_point now) const {
    // Once the expiry is reached the signer regains its configured turn, though the flag stays set
    // until mark_up.
    if (!down_.load(std::memory_order_relaxed)) return false;
    return now.time_since_epoch().count() < down_until_.load(std::memory_order_relaxed);
}

void SignerHealth::mark_down(Clock::time_point now, std::chrono::seconds down_for, std::string_view reason) {
    down_until_.store((now + down_for).time_since_epoch().count(), std::memory_order_relaxed);
    // The exchange returns the old flag, so of several threads marking at once only one logs.
    if (!down_.exchange(true, std::memory_order_relaxed)) {
        VG_WARN(TARGET, "signer marked down", log::field("signer", format_endpoint(addr_)),
                log::quoted("reason", std::string(reason)), log::field("down_secs", down_for.count()));
    }
}

void SignerHealth::mark_up() {
    // The plain load spares a write when the signer is already up.
    if (down_.load(std::memory_order_relaxed) && down_.exchange(false, std::memory_order_relaxed)) {
        VG_INFO(TARGET, "signer is back up", log::field("signer", format_endpoint(addr_)));
    }
}

std::shared_ptr<SignerHealth> signer_health(const asio::ip::udp::endpoint& addr) {
    static std::mutex mu;
    static std::map<asio::ip::udp::endpoint, std::shared_ptr<SignerHealth>> known;
    std::lock_guard lock(mu);
    auto& slot = known[addr];
    if (!slot) slot = std::make_shared<SignerHealth>(addr);
    return slot;
}

std::string SignerPool::addresses() const {
    std::string out;
    for (const auto& m : members) {
        if (!out.empty()) out += ',';
        out += format_endpoint(m.addr());
    }
    return out;
}

std::vector<std::size_t> SignerPool::order(SignerHealth::Clock::time_point now) const {
    std::vector<std::size_t> good, down;
    good.reserve(members.size());
    // With three members and the first down, the result is 1, 2, 0: a down signer moves last but
    // is never dropped.
    for (std::size_t i = 0; i < members.size(); ++i) {
        (members[i].health->down_at(now) ? down : good).push_back(i);
    }
    good.insert(good.end(), down.begin(), down.end());
    return good;
}

}  // namespace vellumgate
