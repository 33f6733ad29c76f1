// In-process handshakes: the route's TLS settings on one end of a socket
// pair, OpenSSL's own client on the other, signatures from a UDP signer on
// loopback. The server side runs without an async job, so the sign call
// uses the blocking exchange.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "remote_key/signer_pool.hpp"
#include "tls/signing_key.hpp"
#include "support/rsp_peer.hpp"
#include "support/test_pki.hpp"
#include "tls/certified_key.hpp"
#include "tls/provider.hpp"
#include "tls/resolver.hpp"
#include "tls/server_config.hpp"

namespace vellumgate {
namespace {

using testing::KeyType;
using testing::UdpSigner;

// Checks that the server's TLS settings get their signatures from a remote signer, and what both
// ends see when that fails. make_server() issues a certificate, starts UDP signers and builds a
// server configuration around them; handshake() then runs run_client() on a second thread while
// the server side accepts on the calling one. The tests compare three views of the same handshake:
// the outcome at each end, the requests the signers recorded, and the counters shared with the
// certified key. Both sides use blocking sockets, so whichever side fails shuts the socket down to
// release the other.
struct ClientOutcome {
    bool ok = false;
    std::string error;
    std::string alpn;
    // Stays 0 when the handshake fails, since it is read only after SSL_connect succeeds.
    int version = 0;
    std::string echoed;
};

// A default-constructed value leaves version, signature schemes and ALPN to OpenSSL's client
// defaults.
struct ClientOptions {
    int version = 0;  // 0: any
    std::string sigalgs{};
    std::vector<std::string> alpn{};
};

// Does one handshake, one write and one read, blocking throughout. The descriptor stays the
// caller's: SSL_set_fd does not take it over, so freeing the SSL object leaves it open.
ClientOutcome run_client(int fd, const ClientOptions& opt) {
    ClientOutcome out;
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    // Equal lower and upper bounds pin the handshake to exactly one protocol version.
    if (opt.version) {
        SSL_CTX_set_min_proto_version(ctx.get(), opt.version);
        SSL_CTX_set_max_proto_version(ctx.get(), opt.version);
    }
    if (!opt.sigalgs.empty()) SSL_CTX_set1_sigalgs_list(ctx.get(), opt.sigalgs.c_str());
    if (!opt.alpn.empty()) {
        // ALPN's wire form puts a one-byte length before each name, so a name can have at most 255
        // bytes. {"http/1.1", "h2"} becomes 8, "http/1.1", 2, "h2": 12 bytes in all.
        std::vector<unsigned char> wire;
        for (const auto& p : opt.alpn) {
            wire.push_back(static_cast<unsigned char>(p.size()));
            wire.insert(wire.end(), p.begin(), p.end());
        }
        SSL_CTX_set_alpn_protos(ctx.get(), wire.data(), static_cast<unsigned>(wire.size()));
    }
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    if (SSL_connect(ssl.get()) != 1) {
        // OpenSSL keeps its error queue per thread, so the text has to be collected here on the
        // client's thread. The shutdown after it gives a server still blocked in SSL_accept an end
        // of stream.
        out.error = drain_tls_errors();
        ::shutdown(fd, SHUT_RDWR);
        return out;
    }
    out.ok = true;
    out.version = SSL_version(ssl.get());
    // The name returned points into memory owned by the SSL object, so it is copied out. Without
    // an agreed protocol the length is 0 and alpn stays empty.
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl.get(), &proto, &len);
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
    SSL_write(ssl.get(), "ping", 4);
    char buf[16];
    int n = SSL_read(ssl.get(), buf, sizeof(buf));
    if (n > 0) out.echoed.assign(buf, static_cast<std::size_t>(n));
    SSL_shutdown(ssl.get());
    return out;
}

// Keeps no state between calls: each make_server() returns signers, counters and settings of its
// own, so a test can build several servers and still expect exact counts.
class HandshakeTest : public ::testing::Test {
protected:
    struct Server {
        // Owned here because the TLS settings know the signer only by its address; it has to live
        // as long as handshakes are run.
        std::unique_ptr<UdpSigner> signer;
        std::unique_ptr<UdpSigner> impostor;  // signs with another key of the same kind
        // Set only for ImpostorFirst. The impostor is members[0] and the right signer members[1],
        // and the tests read their counters by these positions.
        std::shared_ptr<SignerPool> pool;
        std::shared_ptr<RouteMetrics> metrics = std::make_shared<RouteMetrics>();
        std::shared_ptr<TlsServerConfig> tls;
        std::uint64_t certificate_id = 0;
    };

    // Who signs: the right signer alone, an impostor alone, or the impostor
    // listed first and the right signer after it.
    enum class Signers { Right, ImpostorAlone, ImpostorFirst };

    Server make_server(KeyType type, std::vector<std::string> alpn = {}, std::string token = "tok",
                       Signers signers = Signers::Right) {
        Server s;
        auto cert = testing::shared_pki().issue({.key = type});
        s.signer = std::make_unique<UdpSigner>(cert.private_key());
        RemoteKeyConfig cfg;
        cfg.signer_addr = s.signer->endpoint();
        // The right signer runs in every case, but with ImpostorAlone its address is replaced here
        // and nothing else in the configuration leads to it.
        if (signers != Signers::Right) {
            s.impostor = std::make_unique<UdpSigner>(testing::shared_pki().issue({.key = type, .fresh_key = true}).private_key());
            cfg.signer_addr = s.impostor->endpoint();
        }
        if (signers == Signers::ImpostorFirst) {
            // Health records of its own: the process's shared ones are keyed
            // by address, and ports come back.
            s.pool = std::make_shared<SignerPool>();
            for (auto* peer : {s.impostor.get(), s.signer.get()})
                s.pool->members.push_back(
                    {std::make_shared<SignerHealth>(peer->endpoint()), std::make_shared<SignerMetrics>()});
            cfg.pool = s.pool;
            cfg.retries = 1;
        }
        cfg.token.assign(token.begin(), token.end());
        cfg.timeout = std::chrono::milliseconds(signers == Signers::ImpostorFirst ? 60'000 : 500);
        // Without retries a silent signer is given up after one wait of 500 ms, and a failing
        // handshake leaves exactly one request behind.
        if (signers != Signers::ImpostorFirst) cfg.retries = 0;
        cfg.certificate_id = 42;  // replaced by the leaf's own id
        auto built = build_certified_key(cert.chain_der, cfg, s.metrics);
        // These are EXPECT checks because gtest's ASSERT macros return without a value and do not
        // compile in a function that returns a Server.
        EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().alternate());
        s.certificate_id = built->certificate_id;
        EXPECT_EQ(s.certificate_id, cert.certificate_id);
        auto resolver = std::make_shared<SwappableCertResolver>(built->key);
        auto tls = build_server_config(resolver, alpn, 256);
        EXPECT_TRUE(tls.ok());
        s.tls = std::move(tls).value();
        return s;
    }

    // Runs one handshake; the server echoes what it reads once.
    std::pair<bool, ClientOutcome> handshake(Server& s, const ClientOptions& opt, std::string* server_error = nullptr) {
        // fds[0] is the server's end and fds[1] the client's; both stay open until the two sides
        // are done.
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The two ends wait for each other's messages, so they need separate threads. The async
        // policy matters: a deferred task would start only at client.get(), which SSL_accept would
        // never let this thread reach.
        auto client = std::async(std::launch::async, [&] {
            auto r = run_client(fds[1], opt);
            return r;
        });
        auto ssl = s.tls->new_ssl();
        EXPECT_TRUE(ssl.ok());
        SSL_set_fd(ssl->get(), fds[0]);
        // Entries left in this thread's queue by earlier calls would otherwise turn up in the
        // error text of this handshake.
        ERR_clear_error();
        bool ok = SSL_accept(ssl->get()) == 1;
        if (!ok) {
            // The queue is drained even when the caller wants no text. An alert sent before the
            // shutdown can still be read by the client, which is how the ALPN test sees the reason
            // for its refusal.
            std::string e = drain_tls_errors();
            if (server_error) *server_error = e;
            ::shutdown(fds[0], SHUT_RDWR);
        } else {
            char buf[16];
            int n = SSL_read(ssl->get(), buf, sizeof(buf));
            if (n > 0) SSL_write(ssl->get(), buf, n);
            SSL_shutdown(ssl->get());
        }
        // Waits for the client thread before the descriptors are closed; closing first could take
        // fds[1] away in the middle of a read, or let its number be reused.
        auto out = client.get();
        ::close(fds[0]);
        ::close(fds[1]);
        return {ok, out};
    }
};

struct SchemeCase {
    KeyType key;
    int version;
    const char* client_sigalgs;  // empty: OpenSSL's defaults
    // Compared with the algorithm field of the request as the signer received it, not with what
    // the client reports.
    std::uint8_t expected_code;
};

TEST_F(HandshakeTest, EachKeyKindSignsTheChosenSchemeRemotely) {
    // In the row offering rsa_pkcs1_sha256 before rsa_pss_rsae_sha512 the expected code is 9,
    // although rsa_pkcs1_sha256 offered alone gives 4: the client's first choice does not decide.
    const SchemeCase cases[] = {
        {KeyType::EcdsaP256, TLS1_3_VERSION, "", 1},
        {KeyType::EcdsaP256, TLS1_2_VERSION, "", 1},
        {KeyType::EcdsaP384, TLS1_3_VERSION, "", 2},
        {KeyType::EcdsaP384, TLS1_2_VERSION, "", 2},
        {KeyType::Ed25519, TLS1_3_VERSION, "", 3},
        {KeyType::Ed25519, TLS1_2_VERSION, "", 3},
        {KeyType::Rsa2048, TLS1_3_VERSION, "", 7},
        {KeyType::Rsa2048, TLS1_2_VERSION, "", 7},
        // The key's order wins over the client's.
        {KeyType::Rsa2048, TLS1_2_VERSION, "rsa_pkcs1_sha256:rsa_pss_rsae_sha512", 9},
        {KeyType::Rsa2048, TLS1_3_VERSION, "rsa_pss_rsae_sha384", 8},
        {KeyType::Rsa2048, TLS1_2_VERSION, "rsa_pkcs1_sha384", 5},
        {KeyType::Rsa2048, TLS1_2_VERSION, "rsa_pkcs1_sha512", 6},
        {KeyType::Rsa2048, TLS1_2_VERSION, "rsa_pkcs1_sha256", 4},
        {KeyType::EcdsaP384, TLS1_3_VERSION, "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << testing::key_type_name(c.key) << " version " << std::hex << c.version
                                          << " sigalgs '" << c.client_sigalgs << "'");
        // A new server for each row keeps the counts below at exactly one request.
        Server s = make_server(c.key);
        std::string server_error;
        auto [ok, client] = handshake(s, {.version = c.version, .sigalgs = c.client_sigalgs}, &server_error);
        ASSERT_TRUE(ok) << server_error << " / client: " << client.error;
        EXPECT_TRUE(client.ok) << client.error;
        EXPECT_EQ(client.version, c.version);
        EXPECT_EQ(client.echoed, "ping");
        auto seen = s.signer->seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].algorithm, c.expected_code);
        EXPECT_EQ(seen[0].certificate_id, s.certificate_id);
        EXPECT_EQ(std::string(seen[0].token.begin(), seen[0].token.end()), "tok");
        EXPECT_EQ(load(s.metrics->sign_requests), 1u);
        EXPECT_EQ(load(s.metrics->sign_errors), 0u);
        EXPECT_EQ(load(s.metrics->sign_duration.count), 1u);
    }
}

// The choice of a scheme fails before any signature is asked for, so even sign_requests stays 0.
// No version is pinned; each row only offers schemes that the key cannot serve.
TEST_F(HandshakeTest, NoCommonSchemeFailsWithoutAskingTheSigner) {
    const struct {
        KeyType key;
        const char* sigalgs;
    } cases[] = {
        {KeyType::EcdsaP256, "ecdsa_secp384r1_sha384"},
        {KeyType::EcdsaP384, "ecdsa_secp256r1_sha256"},
        {KeyType::Ed25519, "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256"},
        {KeyType::Rsa2048, "ecdsa_secp256r1_sha256:ed25519"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::key_type_name(c.key));
        Server s = make_server(c.key);
        auto [ok, client] = handshake(s, {.sigalgs = c.sigalgs});
        EXPECT_FALSE(ok);
        EXPECT_FALSE(client.ok);
        EXPECT_TRUE(s.signer->seen().empty());
        EXPECT_EQ(load(s.metrics->sign_requests), 0u);
    }
}

TEST_F(HandshakeTest, SignerFailuresEndTheHandshakeWithTheirText) {
    const struct {
        UdpSigner::Mode mode;
        std::uint16_t status;
        const char* text;
        std::string expected;
    } cases[] = {
        {UdpSigner::Mode::Error, 2, "", "signer replied BAD_ALGORITHM: "},
        {UdpSigner::Mode::Error, 3, "bad token", "signer replied UNAUTHORIZED: bad token"},
        {UdpSigner::Mode::Empty, 0, "", "signer replied with empty signature"},
        {UdpSigner::Mode::Silent, 0, "", "no response from signer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Server s = make_server(KeyType::EcdsaP256);
        // The mode is switched on the running signer before the handshake, so its first and only
        // request already meets the failure.
        s.signer->set_mode(c.mode, c.status, c.text);
        std::string server_error;
        auto [ok, client] = handshake(s, {}, &server_error);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(client.ok);
        const std::string prefix = "remote signing via " + format_endpoint(s.signer->endpoint()) + " failed: ";
        // The drained text may hold more than this message, so the check looks for it anywhere
        // inside. The signer's address is part of it, which ties the failure to one signer.
        EXPECT_NE(server_error.find(prefix + c.expected), std::string::npos) << server_error;
        EXPECT_EQ(load(s.metrics->sign_requests), 1u);
        EXPECT_EQ(load(s.metrics->sign_errors), 1u);
        // A failed exchange is timed like a successful one, so the count of durations keeps pace
        // with sign_requests.
        EXPECT_EQ(load(s.metrics->sign_duration.count), 1u);
    }
}

TEST_F(HandshakeTest, ASignatureFromAnotherKeyIsTurnedDown) {
    for (KeyType key : {KeyType::EcdsaP256, KeyType::Ed25519, KeyType::Rsa2048}) {
        SCOPED_TRACE(testing::key_type_name(key));
        // Two signers, the impostor first: each handshake completes with the
        // second one and counts against the impostor; the signer timeout is
        // far beyond the test's run. Past the first signature ECDSA and
        // Ed25519 are checked only in samples, unless one was turned down.
        Server s = make_server(key, {}, "tok", Signers::ImpostorFirst);
        for (int i = 0; i < 3; ++i) {
            std::string server_error;
            auto [ok, client] = handshake(s, {}, &server_error);
            ASSERT_TRUE(ok) << "handshake " << i << ": " << server_error << " / client: " << client.error;
            EXPECT_EQ(client.echoed, "ping");
        }
        // Both signers see all three handshakes: being turned down does not move the impostor out
        // of first place here.
        EXPECT_EQ(s.impostor->seen().size(), 3u);
        EXPECT_EQ(s.signer->seen().size(), 3u);
        EXPECT_EQ(load(s.pool->members[0].counters->errors), 3u);
        EXPECT_EQ(load(s.pool->members[1].counters->errors), 0u);
        EXPECT_EQ(load(s.pool->members[0].counters->timeouts), 0u);
        // Counted per signature wanted, not per signer asked: three handshakes make 3, though the
        // two signers received six requests together. A signature that the second signer delivers
        // is no sign error.
        EXPECT_EQ(load(s.metrics->sign_requests), 3u);
        EXPECT_EQ(load(s.metrics->sign_errors), 0u);

        // The impostor alone: the handshake fails with the check's text.
        Server alone = make_server(key, {}, "tok", Signers::ImpostorAlone);
        std::string server_error;
        auto [ok, client] = handshake(alone, {}, &server_error);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(client.ok);
        EXPECT_NE(server_error.find(fmt::format("signature from the signer does not verify with certificate {:016x}",
                                                alone.certificate_id)),
                  std::string::npos)
            << server_error;
        // That prefix belongs to exchanges that failed. Here the exchange succeeded and the
        // signature was refused afterwards, so the text must name the certificate and not the
        // signer's address.
        EXPECT_EQ(server_error.find("remote signing via"), std::string::npos) << server_error;
        EXPECT_EQ(alone.impostor->seen().size(), 1u);
        EXPECT_EQ(load(alone.metrics->sign_requests), 1u);
        EXPECT_EQ(load(alone.metrics->sign_errors), 1u);
    }
}

// One server serves all three handshakes, as only the outcome at each end is checked and no
// counter. A client that offers no ALPN is accepted without a protocol; one whose offers all miss
// the server's list is refused.
TEST_F(HandshakeTest, AlpnFollowsTheServerOrderAndRejectsStrangers) {
    Server s = make_server(KeyType::EcdsaP256, {"h2", "http/1.1"});
    {
        auto [ok, client] = handshake(s, {.alpn = {"http/1.1", "h2"}});
        EXPECT_TRUE(ok);
        EXPECT_EQ(client.alpn, "h2");
    }
    {
        auto [ok, client] = handshake(s, {});
        EXPECT_TRUE(ok);
        EXPECT_EQ(client.alpn, "");
    }
    {
        auto [ok, client] = handshake(s, {.alpn = {"spdy/3"}});
        EXPECT_FALSE(ok);
        EXPECT_NE(client.error.find("no application protocol"), std::string::npos) << client.error;
    }
}

// 65536 bytes is one more than 16 bits can count, and encoding the request fails on it. The signer
// sees nothing, yet the attempt counts as a request, an error and a duration, unlike a missing
// common scheme, which leaves sign_requests at 0.
TEST_F(HandshakeTest, OverlongTokenIsCountedAndFailsBeforeSending) {
    Server s = make_server(KeyType::EcdsaP256, {}, std::string(65536, 't'));
    std::string server_error;
    auto [ok, client] = handshake(s, {}, &server_error);
    EXPECT_FALSE(ok);
    EXPECT_NE(server_error.find("failed: encode RSP request: variable field too long: 65536 bytes"), std::string::npos)
        << server_error;
    EXPECT_TRUE(s.signer->seen().empty());
    EXPECT_EQ(load(s.metrics->sign_requests), 1u);
    EXPECT_EQ(load(s.metrics->sign_errors), 1u);
    EXPECT_EQ(load(s.metrics->sign_duration.count), 1u);
}

}  // namespace
}  // namespace vellumgate
