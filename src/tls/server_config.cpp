#include "tls/server_config.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "tls/client_cert_check.hpp"
#include "tls/client_trust.hpp"
#include "tls/signing_key.hpp"
#include "tls/provider.hpp"
#include "tls/resolver.hpp"

namespace vellumgate {
namespace {

constexpr const char* TLS13_SUITES = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* TLS12_SUITES =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* GROUPS = "X25519:P-256:P-384";
constexpr unsigned char SESSION_ID_CONTEXT[] = "vellumgate";

// Installs `key` and its schemes as the signature algorithms on `ssl` (a
// connection) or `ctx` (the route's settings, copied into each new SSL).
// Exactly one of the two is given.
bool install_key(SSL* ssl, SSL_CTX* ctx, const CertifiedKey& key) {
    STACK_OF(X509)* chain = sk_X509_new_null();
    if (!chain) throw std::bad_alloc();
    for (const auto& cert : key.intermediates) sk_X509_push(chain, cert.get());  // borrowed entries
    // SSL_use_cert_and_key takes its own references on all of them.
    const int ok = ssl ? SSL_use_cert_and_key(ssl, key.leaf.get(), key.pkey.get(), chain, 1)
                       : SSL_CTX_use_cert_and_key(ctx, key.leaf.get(), key.pkey.get(), chain, 1);
    sk_X509_free(chain);
    if (ok != 1) return false;
    const std::string& sigalgs = key.signing_key->sigalgs_list();
    return (ssl ? SSL_set1_sigalgs_list(ssl, sigalgs.c_str()) : SSL_CTX_set1_sigalgs_list(ctx, sigalgs.c_str())) == 1;
}

// Serves the route's current certified key: the one installed on the
// route's SSL_CTX (every new SSL starts with it) unless the resolver has
// swapped it since, in which case the new one is installed on the
// connection, with its schemes as the server's signature algorithms. This
// has to happen here: by the time the certificate callback runs, libssl has
// already computed the shared signature algorithms.
int on_client_hello(SSL* ssl, int* alert, void* arg) noexcept {
    const auto* config = static_cast<const TlsServerConfig*>(arg);
    try {
        // The anchors in service now check this handshake's certificate.
        if (const auto& trust = config->client_trust()) {
            X509StorePtr store = trust->store();
            if (SSL_set1_verify_cert_store(ssl, store.get()) != 1) {
                *alert = SSL_AD_INTERNAL_ERROR;
                return SSL_CLIENT_HELLO_ERROR;
            }
        }
        std::shared_ptr<const CertifiedKey> key = config->resolver()->resolve();
        if (key == config->installed_key()) return SSL_CLIENT_HELLO_SUCCESS;
        if (!install_key(ssl, nullptr, *key)) {
            *alert = SSL_AD_INTERNAL_ERROR;
            return SSL_CLIENT_HELLO_ERROR;
        }
        return SSL_CLIENT_HELLO_SUCCESS;
    } catch (...) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
}

// Server order wins; a client offering only other protocols gets the
// no_application_protocol alert (libssl sends it for ALERT_FATAL), or no
// ALPN at all on a route that is not strict. Either way the protocol chosen
// is one of the route's.
int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
            void* arg) noexcept {
    const auto* config = static_cast<const TlsServerConfig*>(arg);
    const auto& wire = config->alpn_wire();
    if (wire.empty()) return SSL_TLSEXT_ERR_NOACK;
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, wire.data(), static_cast<unsigned int>(wire.size()), in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return config->alpn_strict() ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

namespace {

// Where an SSL_CTX keeps the TlsServerConfig that owns it.
int config_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

const TlsServerConfig* TlsServerConfig::of(const SSL* ssl) {
    const SSL_CTX* ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
    if (!ctx || config_index() < 0) return nullptr;
    return static_cast<const TlsServerConfig*>(SSL_CTX_get_ex_data(ctx, config_index()));
}

Result<SslPtr> TlsServerConfig::new_ssl() const {
    ERR_clear_error();
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl) return openssl_error("create TLS connection");
    return ssl;
}

Result<std::shared_ptr<TlsServerConfig>> build_server_config(std::shared_ptr<SwappableCertResolver> resolver,
                                                             const std::vector<std::string>& alpn,
                                                             std::size_t jobs_per_worker,
                                                             std::size_t tls13_tickets,
                                                             std::shared_ptr<ClientTrust> client_trust) {
    if (Status s = ensure_remote_key_provider(); !s.ok()) return s.error();
    std::shared_ptr<TlsServerConfig> config(new TlsServerConfig());
    config->jobs_per_worker_ = jobs_per_worker;
    config->resolver_ = std::move(resolver);
    for (const auto& name : alpn) {
        if (name.empty() || name.size() > 255) return Error(fmt::format("invalid ALPN protocol name '{}'", name));
        config->alpn_wire_.push_back(static_cast<std::uint8_t>(name.size()));
        config->alpn_wire_.insert(config->alpn_wire_.end(), name.begin(), name.end());
    }

    ERR_clear_error();
    config->ctx_.reset(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()));
    SSL_CTX* ctx = config->ctx_.get();
    if (!ctx) return openssl_error("create TLS server settings");
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_ciphersuites(ctx, TLS13_SUITES) != 1 ||
        SSL_CTX_set_cipher_list(ctx, TLS12_SUITES) != 1 || SSL_CTX_set1_groups_list(ctx, GROUPS) != 1 ||
        SSL_CTX_set_session_id_context(ctx, SESSION_ID_CONTEXT, sizeof(SESSION_ID_CONTEXT) - 1) != 1 ||
        SSL_CTX_set_num_tickets(ctx, tls13_tickets) != 1 || SSL_CTX_set_max_early_data(ctx, 0) != 1) {
        return openssl_error("configure TLS server settings");
    }
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // A flight, or several records of data, in one read instead of a read
    // per record header and another per body. TlsStream::buffered() knows
    // that read-ahead bytes may be waiting in the SSL.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, SESSION_CACHE_SIZE);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (client_trust) {
        const ClientTrustFiles& files = client_trust->files();
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (files.required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
        SSL_CTX_set_verify_depth(ctx, static_cast<int>(MAX_CLIENT_CHAIN_CERTS));
        SSL_CTX_set_max_cert_list(ctx, static_cast<long>(MAX_CLIENT_CHAIN_BYTES));
        SSL_CTX_set_cert_verify_callback(ctx, verify_client_chain, nullptr);
        // A session resumes only where the same anchors and rule apply.
        const std::string what = fmt::format("vellumgate client auth\n{}\n{}\n{}", files.required ? "required" : "optional",
                                             files.ca, files.crl.value_or(""));
        const auto sid = sha256_of(std::vector<std::uint8_t>(what.begin(), what.end()));
        if (SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT) != 1 ||
            SSL_CTX_set_session_id_context(ctx, sid.data(), static_cast<unsigned int>(sid.size())) != 1)
            return openssl_error("configure client certificate checks");
        config->client_trust_ = std::move(client_trust);
    }
    // The key the route starts with goes on the SSL_CTX once; connections
    // then only need their own when a refresh has swapped it.
    if (auto initial = config->resolver_->resolve()) {
        if (!install_key(nullptr, ctx, *initial)) return openssl_error("install the route's certified key");
        config->installed_ = std::move(initial);
    }
    // `config` owns the SSL_CTX, so the callbacks' argument outlives it.
    if (config_index() < 0 || SSL_CTX_set_ex_data(ctx, config_index(), config.get()) != 1)
        return openssl_error("configure TLS server settings");
    SSL_CTX_set_client_hello_cb(ctx, on_client_hello, config.get());
    if (!config->alpn_wire_.empty()) SSL_CTX_set_alpn_select_cb(ctx, on_alpn, config.get());
    return config;
}

}  // namespace vellumgate
