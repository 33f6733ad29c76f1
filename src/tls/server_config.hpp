// A terminate route's TLS server settings: one SSL_CTX per route (so one
// session cache per route), serving whatever certified key the route's
// resolver holds when a ClientHello arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/openssl_ptr.hpp"

namespace vellumgate {

class SwappableCertResolver;
class ClientTrust;
struct CertifiedKey;

class TlsServerConfig {
public:
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;

    SSL_CTX* ctx() const { return ctx_.get(); }
    const std::shared_ptr<SwappableCertResolver>& resolver() const { return resolver_; }
    // The ALPN list in wire form (length-prefixed names), server order.
    const std::vector<std::uint8_t>& alpn_wire() const { return alpn_wire_; }
    // A client offering none of the list: true (the default) fails the
    // handshake with no_application_protocol, false completes it without
    // ALPN. Set before the first handshake.
    bool alpn_strict() const { return alpn_strict_; }
    void set_alpn_strict(bool strict) { alpn_strict_ = strict; }

    // The certified key installed on ctx() (every new SSL starts with it).
    const std::shared_ptr<const CertifiedKey>& installed_key() const { return installed_; }

    // A new server-side SSL for one connection (no BIOs yet).
    Result<SslPtr> new_ssl() const;

    // The cap on each worker thread's async jobs that the handshakes of this
    // route start (SIGNER_JOBS_PER_WORKER; 0: no cap).
    std::size_t jobs_per_worker() const { return jobs_per_worker_; }
    // The anchors client certificates are checked against; null when the
    // route asks for none.
    const std::shared_ptr<ClientTrust>& client_trust() const { return client_trust_; }
    // The settings an SSL was made from, if it came from new_ssl().
    static const TlsServerConfig* of(const SSL* ssl);

private:
    friend Result<std::shared_ptr<TlsServerConfig>> build_server_config(std::shared_ptr<SwappableCertResolver>,
                                                                        const std::vector<std::string>&,
                                                                        std::size_t, std::size_t,
                                                                        std::shared_ptr<ClientTrust>);
    TlsServerConfig() = default;

    SslCtxPtr ctx_;
    std::shared_ptr<SwappableCertResolver> resolver_;
    std::vector<std::uint8_t> alpn_wire_;
    bool alpn_strict_ = true;
    std::shared_ptr<const CertifiedKey> installed_;
    std::size_t jobs_per_worker_ = 0;
    std::shared_ptr<ClientTrust> client_trust_;
};

inline constexpr long SESSION_CACHE_SIZE = 256;

// TLS 1.2 and 1.3; AES-256-GCM, AES-128-GCM and CHACHA20-POLY1305 (TLS 1.3,
// and ECDHE with ECDSA or RSA for TLS 1.2); X25519, P-256, P-384; no client
// certificates; the route's ALPN list in server order; a 256-entry session
// cache with stateful TLS 1.3 tickets (`tls13_tickets` per handshake, two
// unless TLS13_TICKETS says otherwise), no early data, no renegotiation.
// Records are read ahead: one read takes whatever the client has sent, up
// to a record buffer. `jobs_per_worker` caps the async jobs its handshakes
// keep on each worker thread. With `client_trust`, the route asks for a
// client certificate (and requires one when the trust says so) and checks
// it against the trust's anchors in service at each handshake: purpose
// sslclient, at most MAX_CLIENT_CHAIN_CERTS certificates and
// MAX_CLIENT_CHAIN_BYTES bytes; its sessions resume only on such routes.
Result<std::shared_ptr<TlsServerConfig>> build_server_config(std::shared_ptr<SwappableCertResolver> resolver,
                                                             const std::vector<std::string>& alpn,
                                                             std::size_t jobs_per_worker,
                                                             std::size_t tls13_tickets = 2,
                                                             std::shared_ptr<ClientTrust> client_trust = nullptr);

}  // namespace vellumgate
