// Per-source limits: how many connections one client source may hold open
// at once, and how fast it may start TLS handshakes on terminate routes
// (each costs a remote signature). A source is an IPv4 address, or an IPv6
// address cut to a prefix (/64 by default).
//
// One table serves every worker, split into shards by a seeded hash of the
// source, each behind its own lock, touched when a connection starts, when
// it starts a handshake and when it ends; the byte pump never touches it.
// Its size is bounded: a source with a connection open keeps its entry
// (there are at most as many as open connections), a source without one
// keeps it only while its handshake allowance refills, and once a shard
// holds its share of `idle_capacity` such entries the refilled ones go first
// and then the rest, so a flood of new sources cannot grow it without bound.
#pragma once

#include <asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vellumgate {

struct SourceLimits {
    std::size_t max_connections = 0;        // open at once per source; 0: no cap
    unsigned prefix_v6 = 64;                // IPv6 sources are cut to this many bits
    std::uint64_t handshakes_per_sec = 0;   // 0: no rate limit
    std::uint64_t handshake_burst = 1;      // handshakes a source may start at once
};

// A source: IPv4 addresses (IPv4-mapped IPv6 ones too) as themselves, IPv6
// addresses cut to the prefix.
struct SourceKey {
    std::array<std::uint8_t, 16> bytes{};
    bool v6 = false;
    bool operator==(const SourceKey&) const = default;
};

SourceKey source_key(const asio::ip::address& address, unsigned prefix_v6);
// "127.0.0.2", "2001:db8:1:2::/64".
std::string format_source(const SourceKey& key, unsigned prefix_v6);

// What a limit said, and whether this refusal is the one its source gets a
// WARN for (at most one a minute per source).
struct SourceVerdict {
    bool allowed = true;
    bool warn = false;
};

class SourceTable {
    struct Entry;
    struct Shard;

public:
    // An open connection's place in its source's entry, given back when it
    // is destroyed (on the connection's worker).
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();

        explicit operator bool() const { return table_ != nullptr; }
        // Takes one handshake from the source's allowance; refused when it
        // is spent (the rate limit is off: always allowed).
        SourceVerdict start_handshake();

    private:
        friend class SourceTable;
        void release();

        SourceTable* table_ = nullptr;
        Shard* shard_ = nullptr;
        Entry* entry_ = nullptr;
        SourceKey key_;
    };

    struct Admission {
        Hold hold;  // empty when refused
        SourceVerdict verdict;
    };

    explicit SourceTable(SourceLimits limits, std::size_t idle_capacity = DEFAULT_IDLE_CAPACITY);
    ~SourceTable();
    SourceTable(const SourceTable&) = delete;
    SourceTable& operator=(const SourceTable&) = delete;

    // Counts one more connection from `source`, or refuses it when the
    // source holds MAX_CONNECTIONS_PER_SOURCE already.
    Admission admit(const SourceKey& source);

    const SourceLimits& limits() const { return limits_; }
    // Entries held now (all shards, each read under its lock).
    std::size_t size() const;

    // Sources without a connection open kept at most, over all shards.
    static constexpr std::size_t DEFAULT_IDLE_CAPACITY = 65536;
    static constexpr std::size_t SHARDS = 16;

private:
    using Nanos = std::int64_t;
    struct Hasher {
        std::uint64_t seed[2];
        std::size_t operator()(const SourceKey& key) const;
    };
    struct Entry {
        std::uint32_t open = 0;
        double tokens = 0;       // handshakes allowed at `refilled`
        Nanos refilled = 0;
        Nanos warned = 0;        // last WARN; 0: never
    };
    struct Shard {
        std::mutex mu;
        std::unordered_map<SourceKey, Entry, Hasher> entries;
        std::size_t sweep_at = 0;  // size at which idle entries are next dropped
    };

    Shard& shard_of(const SourceKey& key);
    // Brings `e`'s allowance up to now.
    void refill(Entry& e, Nanos now) const;
    bool refilled(const Entry& e, Nanos now) const;
    bool should_warn(Entry& e, Nanos now) const;
    // Makes room in a full shard (its lock held).
    void sweep(Shard& shard, Nanos now);

    SourceLimits limits_;
    std::size_t idle_per_shard_;
    Hasher hasher_;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace vellumgate
