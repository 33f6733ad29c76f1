/*
 * Keeps, for each client source, a count of open connections and a token bucket of handshakes, in
 * maps that each have their own mutex. admit() finds or creates the entry and returns a Hold on
 * it; the hold spends tokens in start_handshake() and gives the place back when released. A hold
 * points straight at its map entry, so an entry must not be erased while its open count is above
 * zero, and the table must outlive its holds. The source_entries gauge follows inserts and erases.
 */
#include "proxy/source_table.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include "metrics/fair_metrics.hpp"

namespace vellumgate {
namespace {

constexpr std::int64_t NANOS_PER_SEC = 1'000'000'000;
// A source refused again within this long gets no second WARN.
constexpr std::int64_t WARN_EVERY = 60 * NANOS_PER_SEC;

// A steady clock, so that setting the wall clock neither grants tokens nor stretches the WARN
// pause.
std::int64_t now_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A bijective 64-bit mixer (the MurmurHash3 finaliser).
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

void drop_gauge(std::size_t n) { fair_metrics().source_entries.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace

SourceKey source_key(const asio::ip::address& address, unsigned prefix_v6) {
    SourceKey key;
    auto put_v4 = [&key](const asio::ip::address_v4& v4) {
        const auto bytes = v4.to_bytes();
        std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
    };
    if (address.is_v4()) {
        put_v4(address.to_v4());
        return key;
    }
    const asio::ip::address_v6 v6 = address.to_v6();
    // Without this, mapped IPv4 clients under a /64 prefix would all share the one source ::/64.
    if (v6.is_v4_mapped()) {
        put_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
        return key;
    }
    key.v6 = true;
    const auto bytes = v6.to_bytes();
    for (unsigned i = 0; i < 16; ++i) {
        // Bits of byte i that lie inside the prefix. For /60, bytes 0 to 6 keep 8 bits, byte 7
        // keeps 60 - 56 = 4 (mask 0xF0) and the rest keep none.
        const unsigned kept = prefix_v6 >= 8 * (i + 1) ? 8 : (prefix_v6 > 8 * i ? prefix_v6 - 8 * i : 0);
        const auto mask = static_cast<std::uint8_t>(kept == 8 ? 0xFF : (0xFF << (8 - kept)) & 0xFF);
        key.bytes[i] = bytes[i] & mask;
    }
    return key;
}

// The prefix is only printed, not applied, so pass the one the key was made with.
std::string format_source(const SourceKey& key, unsigned prefix_v6) {
    if (!key.v6) {
        asio::ip::address_v4::bytes_type b;
        std::copy(key.bytes.begin(), key.bytes.begin() + 4, b.begin());
        return asio::ip::address_v4(b).to_string();
    }
    asio::ip::address_v6::bytes_type b;
    std::copy(key.bytes.begin(), key.bytes.end(), b.begin());
    return fmt::format("{}/{}", asio::ip::address_v6(b).to_string(), prefix_v6);
}

// The first half is mixed before the second is folded in, so that equal changes to both do not
// cancel out.
std::size_t SourceTable::Hasher::operator()(const SourceKey& key) const {
    std::uint64_t hi, lo;
    std::memcpy(&hi, key.bytes.data(), 8);
    std::memcpy(&lo, key.bytes.data() + 8, 8);
    return static_cast<std::size_t>(mix(mix(hi ^ seed[0]) ^ lo ^ seed[1] ^ (key.v6 ? 1 : 0)));
}

// The default capacity gives each shard 65536 / 16 = 4096 idle entries. The floor of 8 keeps the
// eighths used by sweep() at one or more.
SourceTable::SourceTable(SourceLimits limits, std::size_t idle_capacity)
    : limits_(limits),
      idle_per_shard_(std::max<std::size_t>(idle_capacity / SHARDS, 8)),
      shards_(std::make_unique<Shard[]>(SHARDS)) {
    // Seeded, so that sources cannot be chosen to pile into one bucket.
    std::random_device random;
    hasher_.seed[0] = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    hasher_.seed[1] = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    // Each map copies the hasher, so the seeds must be set before this loop.
    for (std::size_t i = 0; i < SHARDS; ++i) {
        shards_[i].entries = std::unordered_map<SourceKey, Entry, Hasher>(0, hasher_);
        shards_[i].sweep_at = idle_per_shard_;
    }
}

// The gauge outlives the table, so what is still counted for it is taken off.
SourceTable::~SourceTable() { drop_gauge(size()); }

SourceTable::Shard& SourceTable::shard_of(const SourceKey& key) {
    // The shard comes from the upper half of the hash, leaving the low bits varied for the buckets
    // within a shard.
    return shards_[(hasher_(key) >> 32) % SHARDS];
}

// Tokens are worked out on demand, without a timer. At 5 per second and a burst of 10, an entry
// with 2 tokens has 4 after 400 ms and stops at 10. The time moves along with the tokens, or the
// same interval would be earned twice. Needs the shard's lock.
void SourceTable::refill(Entry& e, Nanos now) const {
    if (limits_.handshakes_per_sec == 0) return;
    const double burst = static_cast<double>(limits_.handshake_burst);
    const double earned =
        static_cast<double>(now - e.refilled) * static_cast<double>(limits_.handshakes_per_sec) / NANOS_PER_SEC;
    e.tokens = std::min(burst, e.tokens + earned);
    e.refilled = now;
}

// Nothing would be lost by forgetting `e`: no connection, a full allowance
// and no WARN still holding back the next one.
bool SourceTable::refilled(const Entry& e, Nanos now) const {
    if (e.open != 0) return false;
    if (e.warned != 0 && now - e.warned < WARN_EVERY) return false;
    if (limits_.handshakes_per_sec == 0) return true;
    // The same sum as in refill(), but the entry is left as it is. With 4 of 10 tokens at 5 per
    // second, it holds after 1.2 seconds.
    const double earned =
        static_cast<double>(now - e.refilled) * static_cast<double>(limits_.handshakes_per_sec) / NANOS_PER_SEC;
    return e.tokens + earned >= static_cast<double>(limits_.handshake_burst);
}

// Answering true also starts the next pause, so call it only for a refusal that will be reported.
// Refusals during the pause do not lengthen it.
bool SourceTable::should_warn(Entry& e, Nanos now) const {
    if (e.warned != 0 && now - e.warned < WARN_EVERY) return false;
    e.warned = now;
    return true;
}

void SourceTable::sweep(Shard& shard, Nanos now) {
    const std::size_t before = shard.entries.size();
    std::erase_if(shard.entries, [&](const auto& item) { return refilled(item.second, now); });
    // Still crowded: forget sources without a connection, whatever their
    // allowance (a new source starts with a full one anyway).
    const std::size_t target = idle_per_shard_ - idle_per_shard_ / 8;
    // For a share of 4096 the target is 3584, and the loop stops at 3583 entries or when only open
    // ones are left. Going below the share spares the next new source another full scan.
    for (auto it = shard.entries.begin(); it != shard.entries.end() && shard.entries.size() >= target;) {
        it = it->second.open == 0 ? shard.entries.erase(it) : std::next(it);
    }
    // One subtraction covers both passes.
    drop_gauge(before - shard.entries.size());
    // What stays is held by open connections: look again only after an
    // eighth of the share has been added.
    shard.sweep_at = std::max(idle_per_shard_, shard.entries.size() + idle_per_shard_ / 8);
}

SourceTable::Admission SourceTable::admit(const SourceKey& source) {
    const Nanos now = now_nanos();
    Shard& shard = shard_of(source);
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(source);
    if (it == shard.entries.end()) {
        // Sweeping must come before the insert: a fresh entry has no connection and a full
        // allowance, so the sweep could drop it.
        if (shard.entries.size() >= shard.sweep_at) sweep(shard, now);
        Entry fresh;
        fresh.tokens = static_cast<double>(limits_.handshake_burst);
        fresh.refilled = now;
        it = shard.entries.emplace(source, fresh).first;
        increment(fair_metrics().source_entries);
    }
    Entry& e = it->second;
    // Tested before the count goes up, so a refusal has nothing to give back and its empty hold
    // releases nothing.
    if (limits_.max_connections != 0 && e.open >= limits_.max_connections) {
        return Admission{Hold{}, SourceVerdict{false, should_warn(e, now)}};
    }
    ++e.open;
    Admission admitted;
    admitted.hold.table_ = this;
    admitted.hold.shard_ = &shard;
    admitted.hold.entry_ = &e;  // nodes stay where they are until erased, and
    admitted.hold.key_ = source;  // an entry with a connection open is not
    return admitted;
}

// Shards are locked one after another, so under load the sum may match no single moment.
std::size_t SourceTable::size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < SHARDS; ++i) {
        std::lock_guard lock(shards_[i].mu);
        n += shards_[i].entries.size();
    }
    return n;
}

// The source is left empty, so its destructor does nothing and the place is given back once.
SourceTable::Hold::Hold(Hold&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      shard_(std::exchange(other.shard_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      key_(other.key_) {}

SourceTable::Hold& SourceTable::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // The place held so far goes back first; without the self check, a self-move would give up
        // its own place.
        release();
        table_ = std::exchange(other.table_, nullptr);
        shard_ = std::exchange(other.shard_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
        key_ = other.key_;
    }
    return *this;
}

SourceTable::Hold::~Hold() { release(); }

void SourceTable::Hold::release() {
    if (!table_) return;
    const Nanos now = now_nanos();
    {
        std::lock_guard lock(shard_->mu);
        --entry_->open;
        // True only for the source's last connection. A source still short of tokens, or warned
        // within the minute, stays for a later sweep or release.
        if (table_->refilled(*entry_, now)) {
            // Erasing leaves entry_ dangling, so it is not used again and is cleared below.
            shard_->entries.erase(key_);
            drop_gauge(1);
        }
    }
    table_ = nullptr;
    shard_ = nullptr;
    entry_ = nullptr;
}

SourceVerdict SourceTable::Hold::start_handshake() {
    if (!table_ || table_->limits_.handshakes_per_sec == 0) return {};
    const Nanos now = now_nanos();
    std::lock_guard lock(shard_->mu);
    table_->refill(*entry_, now);
    // A fraction is not enough, but it is kept: at 5 per second, 0.6 tokens is refused and a try
    // 80 ms later passes. A refusal costs no token.
    if (entry_->tokens >= 1.0) {
        entry_->tokens -= 1.0;
        return {};
    }
    return SourceVerdict{false, table_->should_warn(*entry_, now)};
}

}  // namespace vellumgate
