// Certificate refresh through the real binary and the reference signer: a
// terminate route that fetched its chain from the signer re-queries it every
// CERT_REFRESH_SECS, swaps in a new leaf for new handshakes only, keeps the
// old one when the new chain is unusable or the signer is gone, and never
// queries for chain-file routes or with the refresh turned off.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "remote_key/config.hpp"
#include "support/process.hpp"
#include "support/signer_process.hpp"
#include "support/test_pki.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::KeyType;

constexpr const char* NAME = "r.test";

// A TLS connection through the proxy that stays open between exchanges.
class TlsConn {
public:
    TlsConn(std::uint16_t port, const char* sni) : ctx_(SSL_CTX_new(TLS_client_method())) {
        fd_ = testing::connect_client(port);
        if (fd_ < 0) {
            error_ = "connect failed";
            return;
        }
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_);
        SSL_set_tlsext_host_name(ssl_.get(), sni);
        if (SSL_connect(ssl_.get()) != 1) error_ = "handshake failed: " + drain_openssl_errors();
    }
    ~TlsConn() {
        if (fd_ >= 0) ::close(fd_);
    }
    TlsConn(const TlsConn&) = delete;
    TlsConn& operator=(const TlsConn&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The DER of the leaf the proxy presented.
    testing::Der peer_leaf() const {
        X509* cert = SSL_get0_peer_certificate(ssl_.get());
        if (!cert) return {};
        unsigned char* der = nullptr;
        int n = i2d_X509(cert, &der);
        if (n <= 0) return {};
        testing::Der out(der, der + n);
        OPENSSL_free(der);
        return out;
    }

    // Sends `message` and returns what came back once the upstream's
    // "echo:" answer is complete (or the stream ended).
    std::string echo(const std::string& message) {
        if (SSL_write(ssl_.get(), message.data(), static_cast<int>(message.size())) <= 0) return {};
        std::string reply;
        char buf[256];
        for (int i = 0; i < 100 && reply.size() < message.size() + 5; ++i) {
            int n = SSL_read(ssl_.get(), buf, sizeof(buf));
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        return reply;
    }

private:
    SslCtxPtr ctx_;
    SslPtr ssl_;
    int fd_ = -1;
    std::string error_;
};

std::vector<std::string> signer_args(const std::vector<const testing::IssuedCert*>& certs) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--token", "s3cret"};
    for (const auto* c : certs) {
        args.insert(args.end(), {"--cert", c->chain_pem.string(), "--key", c->key_pem.string()});
    }
    return args;
}

// One terminate route for NAME; without `chain` it fetches its chain from
// the signer.
std::map<std::string, std::string> route_env(const std::string& signer, const std::string& upstream,
                                             const char* refresh_secs, std::optional<std::string> chain = {}) {
    std::map<std::string, std::string> env = {
        {"ROUTE_0_SNI", NAME},           {"ROUTE_0_MODE", "terminate"},      {"ROUTE_0_UPSTREAM", upstream},
        {"ROUTE_0_SIGNER", signer},      {"ROUTE_0_SIGNER_TOKEN", "s3cret"}, {"SIGNER_TIMEOUT_MS", "500"},
        {"SIGNER_RETRIES", "0"},         {"CERT_REFRESH_SECS", refresh_secs}};
    if (chain) env.emplace("ROUTE_0_CERT", *chain);
    return env;
}

std::string hex_id(std::uint64_t id) { return format_certificate_id(id); }

TEST(RefreshEndToEnd, NewLeafServesNewHandshakesAndOldConnectionsLiveOnThroughSignerLoss) {
    testing::TestPki pki;
    testing::TcpUpstream upstream;
    auto first = pki.issue({.key = KeyType::EcdsaP256, .dns_names = {NAME}, .file_stem = "leaf"});
    auto signer = testing::SignerProcess::start(signer_args({&first}));
    auto proxy = testing::start_proxy(route_env(signer->address(), upstream.address(), "1"));
    auto& out = *proxy;

    TlsConn before(proxy->port(), NAME);
    ASSERT_TRUE(before.ok()) << before.error() << "\n" << out.out();
    EXPECT_EQ(before.peer_leaf(), first.leaf_der());
    EXPECT_EQ(before.echo("a"), "echo:a");

    // A new leaf under a new key in the same files.
    auto second = pki.issue({.key = KeyType::EcdsaP256, .dns_names = {NAME}, .fresh_key = true, .file_stem = "leaf"});
    ASSERT_NE(second.certificate_id, first.certificate_id);
    auto mark = signer->line_count();
    signer->signal(SIGHUP);
    ASSERT_TRUE(signer->wait_for_line("reloaded keys", 10s, mark));
    auto rotated = out.wait_for_line("rotated certificate from signer", 15s);
    ASSERT_TRUE(rotated) << out.out();
    EXPECT_NE(rotated->find(hex_id(second.certificate_id)), std::string::npos) << *rotated;
    EXPECT_NE(rotated->find("name=\"r.test\""), std::string::npos) << *rotated;

    TlsConn after(proxy->port(), NAME);
    ASSERT_TRUE(after.ok()) << after.error() << "\n" << out.out();
    EXPECT_EQ(after.peer_leaf(), second.leaf_der());
    EXPECT_EQ(after.echo("b"), "echo:b");
    EXPECT_EQ(before.echo("c"), "echo:c");

    // The signer goes away: the refresh fails, the proxy keeps both
    // connections and its current certificate.
    EXPECT_EQ(signer->stop(), 0);
    auto failed = out.wait_for_line("certificate refresh failed: ", 15s);
    ASSERT_TRUE(failed) << out.out();
    EXPECT_NE(failed->find("WARN"), std::string::npos) << *failed;
    EXPECT_EQ(before.echo("d"), "echo:d");
    EXPECT_EQ(after.echo("e"), "echo:e");
    std::string doc = testing::scrape(proxy->metrics_port());
    EXPECT_EQ(testing::metric(doc, "vellumgate_cert_rotations_total"), 1) << doc;
    EXPECT_GE(testing::metric(doc, "vellumgate_cert_refresh_errors_total").value_or(0), 1) << doc;
    EXPECT_EQ(out.out().find("rotated certificate from signer", out.out().find(*rotated) + rotated->size()),
              std::string::npos)
        << out.out();
}

TEST(RefreshEndToEnd, UnusableRotatedChainKeepsTheOldCertificate) {
    testing::TestPki pki;
    testing::TcpUpstream upstream;
    auto first = pki.issue({.key = KeyType::EcdsaP256, .dns_names = {NAME}, .file_stem = "leaf"});
    // A second copy of the first pair, listed after it: once "leaf" holds an
    // Ed448 certificate the signer answers the name query with that one, and
    // still signs for the first certificate's id.
    testing::IssuedCert kept = first;
    kept.chain_pem = pki.dir() / "kept.pem";
    kept.key_pem = pki.dir() / "kept.key";
    std::filesystem::copy_file(first.chain_pem, kept.chain_pem);
    std::filesystem::copy_file(first.key_pem, kept.key_pem);
    auto signer = testing::SignerProcess::start(signer_args({&first, &kept}));
    auto proxy = testing::start_proxy(route_env(signer->address(), upstream.address(), "1"));
    auto& out = *proxy;

    auto ed448 = pki.issue({.key = KeyType::Ed448, .dns_names = {NAME}, .file_stem = "leaf"});
    auto mark = signer->line_count();
    signer->signal(SIGHUP);
    ASSERT_TRUE(signer->wait_for_line("reloaded keys", 10s, mark));
    auto unusable = out.wait_for_line("rotated chain unusable: ", 15s);
    ASSERT_TRUE(unusable) << out.out();
    EXPECT_EQ(out.out().find("rotated certificate from signer"), std::string::npos) << out.out();

    TlsConn conn(proxy->port(), NAME);
    ASSERT_TRUE(conn.ok()) << conn.error() << "\n" << out.out();
    EXPECT_EQ(conn.peer_leaf(), first.leaf_der());
    EXPECT_NE(conn.peer_leaf(), ed448.leaf_der());
    EXPECT_EQ(conn.echo("x"), "echo:x");
    std::string doc = testing::scrape(proxy->metrics_port());
    EXPECT_EQ(testing::metric(doc, "vellumgate_cert_rotations_total"), 0) << doc;
    EXPECT_GE(testing::metric(doc, "vellumgate_cert_refresh_errors_total").value_or(0), 1) << doc;
}

TEST(RefreshEndToEnd, ChainFileRoutesAndRefreshOffNeverQuery) {
    testing::TestPki pki;
    testing::TcpUpstream upstream;
    auto cert = pki.issue({.key = KeyType::EcdsaP256, .dns_names = {NAME}});
    auto signer = testing::SignerProcess::start(signer_args({&cert}), {"VELLUMGATE_LOG=debug"});
    const char* QUERY = "certificate query";

    // A chain-file route with a one-second refresh interval, and a
    // signer-fetched route with the refresh off.
    auto from_file = testing::start_proxy(route_env(signer->address(), upstream.address(), "1", cert.chain_pem.string()));
    auto fetched = testing::start_proxy(route_env(signer->address(), upstream.address(), "0"));
    // The only query: the second proxy's bootstrap.
    ASSERT_TRUE(signer->wait_for_line("certificate query answered", 10s));
    std::size_t queries = 0;
    for (const auto& line : signer->lines()) queries += line.find(QUERY) != std::string::npos;
    EXPECT_EQ(queries, 1u);

    auto mark = signer->line_count();
    for (auto* proxy : {from_file.get(), fetched.get()}) {
        TlsConn conn(proxy->port(), NAME);
        ASSERT_TRUE(conn.ok()) << conn.error() << "\n" << proxy->out();
        EXPECT_EQ(conn.peer_leaf(), cert.leaf_der());
        EXPECT_EQ(conn.echo("q"), "echo:q");
    }
    auto signed_line = signer->wait_for_line("signed", 10s, mark);
    ASSERT_TRUE(signed_line);
    // Three refresh intervals with no query from either proxy.
    EXPECT_FALSE(signer->wait_for_line(QUERY, 3s, mark));
    for (auto* proxy : {from_file.get(), fetched.get()}) {
        TlsConn conn(proxy->port(), NAME);
        ASSERT_TRUE(conn.ok()) << conn.error() << "\n" << proxy->out();
    }
    std::size_t signs = 0;
    queries = 0;
    auto lines = signer->lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
        signs += lines[i].find("signed") != std::string::npos;
        queries += lines[i].find(QUERY) != std::string::npos;
    }
    EXPECT_GE(signs, 2u);
    EXPECT_EQ(queries, 0u);
    for (auto* proxy : {from_file.get(), fetched.get()}) {
        std::string doc = testing::scrape(proxy->metrics_port());
        EXPECT_EQ(testing::metric(doc, "vellumgate_cert_refreshes_total"), 0) << doc;
        EXPECT_EQ(testing::metric(doc, "vellumgate_cert_refresh_errors_total"), 0) << doc;
    }
}

}  // namespace
}  // namespace vellumgate
