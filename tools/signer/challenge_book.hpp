// Proof-of-work challenges for certificate queries. Each challenge is random,
// issued for one query, and accepted once: a later answer that reuses it is
// refused, except a retransmission of the same request (same request_id),
// whose first reply may have been lost. The book holds a bounded number of
// challenges and forgets them after a lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "remote_key/codec.hpp"

namespace vellumgate::signer {

// Number of leading zero bits of SHA-256(challenge || nonce as 8 bytes BE).
unsigned pow_zero_bits(rsp::ByteView challenge, std::uint64_t nonce);

class ChallengeBook {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t CHALLENGE_LEN = 16;
    static constexpr std::size_t MAX_CHALLENGES = 4096;
    static constexpr Clock::duration LIFETIME = std::chrono::seconds(60);

    explicit ChallengeBook(std::uint8_t difficulty) : difficulty_(difficulty) {}

    std::uint8_t difficulty() const { return difficulty_; }

    // A new random challenge, remembered until it expires, is used, or is
    // pushed out by newer ones. Empty if the random generator failed.
    std::optional<rsp::Bytes> issue(Clock::time_point now);

    enum class Verdict { Accepted, UnknownChallenge, AlreadyUsed, TooFewBits };
    Verdict check(rsp::ByteView challenge, std::uint64_t nonce, std::uint64_t request_id, Clock::time_point now);

private:
    struct Entry {
        Clock::time_point issued;
        std::optional<std::uint64_t> answered_by;  // request_id of the accepted answer
    };
    void expire(Clock::time_point now);

    std::uint8_t difficulty_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::pair<std::string, Clock::time_point>> order_;  // issue order, for eviction
};

}  // namespace vellumgate::signer
