/*
 * Hands out random challenges and judges the proof-of-work answers to them. issue() puts each
 * challenge both in a map, for lookup, and in a queue in issue order; check() looks it up and
 * records the request it was accepted for. Both call expire(), which drops slots from the old end
 * of the queue, so the times passed in must not run backwards.
 */
#include "challenge_book.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <bit>

namespace vellumgate::signer {

unsigned pow_zero_bits(rsp::ByteView challenge, std::uint64_t nonce) {
    rsp::Bytes buf(challenge.begin(), challenge.end());
    for (int shift = 56; shift >= 0; shift -= 8) buf.push_back(static_cast<std::uint8_t>(nonce >> shift));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(buf.data(), buf.size(), digest);
    unsigned bits = 0;
    for (unsigned char byte : digest) {
        // A digest starting with the bytes 00 1F gives 8 + 3 = 11 bits.
        if (byte != 0) return bits + static_cast<unsigned>(std::countl_zero(byte));
        bits += 8;
    }
    return bits;
}

void ChallengeBook::expire(Clock::time_point now) {
    // The front is the oldest slot, so the loop can stop at the first one that is young enough.
    while (!order_.empty() && (order_.size() > MAX_CHALLENGES || now - order_.front().second >= LIFETIME)) {
        auto it = entries_.find(order_.front().first);
        // The map entry belongs to this queue slot only if issued at the same time.
        if (it != entries_.end() && it->second.issued == order_.front().second) entries_.erase(it);
        order_.pop_front();
    }
}

std::optional<rsp::Bytes> ChallengeBook::issue(Clock::time_point now) {
    rsp::Bytes challenge(CHALLENGE_LEN);
    if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) return std::nullopt;
    std::string key(challenge.begin(), challenge.end());
    entries_[key] = Entry{now, std::nullopt};
    order_.emplace_back(std::move(key), now);
    expire(now);
    return challenge;
}

ChallengeBook::Verdict ChallengeBook::check(rsp::ByteView challenge, std::uint64_t nonce, std::uint64_t request_id,
                                            Clock::time_point now) {
    expire(now);
    auto it = entries_.find(std::string(challenge.begin(), challenge.end()));
    if (it == entries_.end()) return Verdict::UnknownChallenge;
    Entry& e = it->second;
    // An accepted entry stays in the map, so reuse under another request_id is told apart from an
    // unknown challenge until it expires.
    if (e.answered_by && *e.answered_by != request_id) return Verdict::AlreadyUsed;
    // Too little work leaves the challenge open for another try.
    if (pow_zero_bits(challenge, nonce) < difficulty_) return Verdict::TooFewBits;
    e.answered_by = request_id;
    return Verdict::Accepted;
}

}  // namespace vellumgate::signer
