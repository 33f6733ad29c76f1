// A terminate route's current certified key, swappable at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <string>
#include <vector>

#include "tls/certified_key.hpp"

namespace vellumgate {

class SwappableCertResolver {
public:
    explicit SwappableCertResolver(std::shared_ptr<const CertifiedKey> initial) : current_(std::move(initial)) {}

    // The key served to a new handshake (a new shared handle).
    std::shared_ptr<const CertifiedKey> resolve() const {
        std::shared_lock lock(mu_);
        return current_;
    }

    // A copy of the current leaf's DER bytes.
    std::vector<std::uint8_t> current_leaf() const {
        std::shared_lock lock(mu_);
        return current_->chain.front();
    }

    void swap(std::shared_ptr<const CertifiedKey> next) {
        std::shared_ptr<const CertifiedKey> previous;
        {
            std::unique_lock lock(mu_);
            previous = std::exchange(current_, std::move(next));
        }
        // `previous` is released here, outside the lock.
    }

    std::string debug() const;

private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<const CertifiedKey> current_;
};

}  // namespace vellumgate
