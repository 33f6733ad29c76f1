// The task that keeps a route's client trust anchors current: it looks at
// the CA and CRL files every second and re-reads them when they changed, and
// re-reads them anyway on the certificate refresh schedule.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace vellumgate {

class ClientTrust;
class Runtime;

inline constexpr std::chrono::seconds CLIENT_TRUST_POLL{1};

struct ClientTrustTaskParams {
    std::shared_ptr<ClientTrust> trust;
    std::uint64_t route_index = 0;
    std::uint64_t interval_secs = 0;  // CERT_REFRESH_SECS; 0: re-read on change only
};

// Starts the detached task on one of `runtime`'s workers.
void start_client_trust_task(ClientTrustTaskParams params, Runtime& runtime);

}  // namespace vellumgate
