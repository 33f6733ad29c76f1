// Shared by the metrics tests: a self-signed leaf made with OpenSSL, and the
// fixed two-route proxy state whose whole exposition the tests know.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/openssl_ptr.hpp"
#include "metrics/fair_metrics.hpp"
#include "metrics/limit_metrics.hpp"
#include "metrics/registry.hpp"
#include "proxy/route.hpp"
#include "tls/certified_key.hpp"
#include "tls/resolver.hpp"

namespace vellumgate::testing {

// 2030-01-01T00:00:00Z and 2031-06-02T12:00:00Z.
inline constexpr std::int64_t NOT_AFTER_2030 = 1893456000;
inline constexpr std::int64_t NOT_AFTER_2031 = 1938168000;

// DER of a fresh self-signed P-256 certificate for `cn` valid until `not_after`.
inline std::vector<std::uint8_t> self_signed_leaf(const std::string& cn, std::int64_t not_after) {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    EXPECT_TRUE(key);
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), 1735689600);  // 2025-01-01
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after));
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    EXPECT_GT(len, 0);
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// Hex of the first eight bytes of SHA-256(der), computed here independently
// of the proxy's own certificate id code.
inline std::string expected_certificate_id(const std::vector<std::uint8_t>& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

inline std::shared_ptr<SwappableCertResolver> resolver_for(std::vector<std::uint8_t> leaf) {
    auto key = std::make_shared<CertifiedKey>();
    key->chain.push_back(std::move(leaf));
    return std::make_shared<SwappableCertResolver>(std::move(key));
}

inline Route passthrough_route(std::uint64_t index, SniMatcher sni, std::string upstream) {
    Route r;
    r.index = index;
    r.sni = std::move(sni);
    r.mode = RouteMode::Passthrough;
    r.upstream = std::move(upstream);
    r.metrics = std::make_shared<RouteMetrics>();
    return r;
}

inline Route terminate_route(std::uint64_t index, SniMatcher sni, std::string upstream,
                             std::shared_ptr<SwappableCertResolver> resolver) {
    Route r = passthrough_route(index, std::move(sni), std::move(upstream));
    r.mode = RouteMode::Terminate;
    r.resolver = std::move(resolver);
    return r;
}

inline void set_global_counters() {
    GlobalMetrics& g = global_metrics();
    g.connections = 11;
    g.not_tls = 2;
    g.hello_errors = 1;
    g.unmatched = 3;
    g.default_route.connections = 4;
    g.rejected = 5;
    g.default_route.upstream_errors = 6;
    g.default_route.bytes_in = 7000;
    g.default_route.bytes_out = 8000;
    limit_metrics().open_connections = 12;
    limit_metrics().idle_timeouts = 13;
    fair_metrics().upstream_connect_timeouts = 14;
}

// Route 0: passthrough "pass.example" with a few counters and no signatures.
// Route 1: terminate "*.tls.example" serving `leaf`, every counter set and
// signatures of 700 µs, 3 s and 6 s.
inline ProxyState two_route_state(std::vector<std::uint8_t> leaf) {
    ProxyState state;
    Route pass = passthrough_route(0, SniMatcher::exact("pass.example"), "127.0.0.1:8080");
    pass.metrics->connections = 3;
    pass.metrics->upstream_errors = 1;
    pass.metrics->bytes_in = 100;
    pass.metrics->bytes_out = 200;
    state.routes.push_back(std::move(pass));

    Route tls = terminate_route(1, SniMatcher::suffix(".tls.example"), "127.0.0.1:9090", resolver_for(std::move(leaf)));
    RouteMetrics& m = *tls.metrics;
    m.connections = 5;
    m.handshakes = 4;
    m.handshake_errors = 1;
    m.bytes_in = 1234;
    m.bytes_out = 5678;
    m.sign_requests = 3;
    m.sign_errors = 1;
    m.cert_refreshes = 2;
    m.cert_refresh_errors = 1;
    m.cert_rotations = 1;
    m.sign_duration.observe(std::chrono::microseconds(700));
    m.sign_duration.observe(std::chrono::seconds(3));
    m.sign_duration.observe(std::chrono::seconds(6));
    state.routes.push_back(std::move(tls));
    return state;
}

inline constexpr std::uint64_t START_TIME = 1765778400;

}  // namespace vellumgate::testing
