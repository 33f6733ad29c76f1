// The resource limits, read from the environment at start-up with the rest
// of the configuration and validated the same way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/config.hpp"

namespace vellumgate {

struct LimitsConfig {
    std::uint64_t tls_handshake_timeout_secs = 10;
    std::uint64_t idle_timeout_secs = 3600;        // 0: never
    std::optional<std::uint64_t> max_connections;  // unset: from the descriptor limit
    std::uint64_t signer_max_in_flight = 4096;
    std::uint64_t signer_jobs_per_worker = 256;    // 0: no cap

    static constexpr std::uint64_t MAX_SIGNER_JOBS_PER_WORKER = 65536;

    // TLS_HANDSHAKE_TIMEOUT_SECS, IDLE_TIMEOUT_SECS, MAX_CONNECTIONS,
    // SIGNER_MAX_IN_FLIGHT and SIGNER_JOBS_PER_WORKER; the handshake timeout's default and minimum
    // follow the signer settings of `base`.
    static Result<LimitsConfig> from_vars(const std::map<std::string, std::string>& vars, const ProxyConfig& base);
    static Result<LimitsConfig> from_env(const ProxyConfig& base);
};

}  // namespace vellumgate
