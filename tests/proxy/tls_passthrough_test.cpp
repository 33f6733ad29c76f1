// A real TLS session through a passthrough route: OpenSSL's client in this
// process, `openssl s_server` as the upstream, the proxy in between.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "common/openssl_ptr.hpp"
#include "harness.hpp"
#include "support/process.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;

// Writes a self-signed P-256 certificate for `host` and its key as PEM files.
void write_self_signed(const std::string& host, const std::string& cert_path, const std::string& key_path) {
    // The key both goes into the certificate and signs it, which is what makes the certificate
    // self-signed.
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    X509Ptr cert(X509_new());
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions
    // such as the one added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago until a day from now, so a handshake made right away falls well
    // inside the period.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    // This copies the name, so the CN must already be in it. Subject and issuer are then equal, as
    // a self-signed certificate requires.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    std::string san = "DNS:" + host;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    ASSERT_NE(ext, nullptr);
    // The certificate takes its own copy of the extension, so the original is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    // The signature covers all the fields set above, so signing has to come last. The call returns
    // the signature's size, or 0 on failure.
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    BioPtr cert_out(BIO_new_file(cert_path.c_str(), "w"));
    BioPtr key_out(BIO_new_file(key_path.c_str(), "w"));
    ASSERT_TRUE(cert_out && key_out);
    PEM_write_bio_X509(cert_out.get(), cert.get());
    // No cipher is given, so the key is written unencrypted and s_server can load it without a
    // passphrase.
    PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
}

// Spliced (the default) and copied.
class TlsPassthrough : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, TlsPassthrough, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "splice" : "copy"); });

// The client trusts only the certificate given to s_server, so a verified handshake shows that the
// proxy passed the TLS bytes on instead of ending the session itself.
TEST_P(TlsPassthrough, HandshakeCompletesEndToEndWithTheUpstream) {
    LogCapture logs;
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
    char dir_template[] = "/tmp/vg-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir(dir_template);
    const std::string cert = dir / "cert.pem", key = dir / "key.pem";
    write_self_signed("up.example", cert, key);

    // Port 0 lets the system pick a free port, which s_server reports in its ACCEPT line. With
    // -rev it sends each line back reversed, and -naccept 1 makes it exit after one connection.
    ChildProcess server({.program = "openssl",
                         .args = {"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-rev", "-naccept", "1"},
                         .inherit_env = true});
    auto accept_line = server.wait_for_line("ACCEPT ", kWait);
    ASSERT_TRUE(accept_line) << "s_server did not start";
    // Skips the 7 characters of "ACCEPT ", leaving address and port in the form the route takes.
    const std::string upstream = accept_line->substr(accept_line->find("ACCEPT ") + 7);

    // Route number 3 differs from its position 0 on purpose: the metrics below are looked up by
    // position, while the log line shows the number.
    InProcessProxy proxy({passthrough_route(3, SniMatcher::exact("up.example"), upstream)}, std::nullopt, 2, {},
                         {.splice = GetParam()});
    Fd client = connect_loopback(proxy.port());
    // Bounds each blocking read, so a stalled relay fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_EQ(SSL_CTX_load_verify_file(ctx.get(), cert.c_str()), 1);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SslPtr ssl(SSL_new(ctx.get()));
    // Sends the name as SNI, which the route matches on; the next call separately sets the name
    // the certificate must carry.
    SSL_set_tlsext_host_name(ssl.get(), "up.example");
    SSL_set1_host(ssl.get(), "up.example");
    SSL_set_fd(ssl.get(), client.get());
    ASSERT_EQ(SSL_connect(ssl.get()), 1) << drain_openssl_errors();
    EXPECT_EQ(SSL_get_verify_result(ssl.get()), X509_V_OK);

    ASSERT_EQ(SSL_write(ssl.get(), "hello\n", 6), 6);
    char buf[16] = {};
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    // The line is reversed but its newline stays last. A failed read gives an empty string and so
    // a plain mismatch.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "olleh\n");
    SSL_shutdown(ssl.get());

    const auto& m = proxy.route_metrics(0);
    EXPECT_EQ(load(m.connections), 1u);
    EXPECT_GT(load(m.bytes_in), 200u);   // the ClientHello and the encrypted records
    EXPECT_GT(load(m.bytes_out), 200u);  // the server's flight
    EXPECT_NE(logs.wait_for("routed").find(" sni=\"up.example\" route=3"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vellumgate
