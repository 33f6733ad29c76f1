// The terminate path through the real binary: the reference signer (or the
// in-test signer where the request itself is checked), real TLS clients
// (OpenSSL client code, `openssl s_client`, `curl`) and a loopback upstream.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <chrono>
#include <future>

#include "e2e_support.hpp"
#include "remote_key/config.hpp"
#include "support/process.hpp"
#include "support/signer_process.hpp"
#include "support/rsp_peer.hpp"
#include "support/test_pki.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::KeyType;

// Drives the proxy with real TLS clients and follows connections from the ClientHello through the
// remote signature to the upstream and back. The tests share one pattern: issue a certificate,
// start a signer that holds its key, start the proxy with the environment built here, connect,
// then check the reply, the log or the metrics. The signer must be up first because its address
// goes into that environment. The 1000 ms timeout and the single retry hold unless a test
// overrides them. Route 0 has a token even where the signer was started without one.
std::map<std::string, std::string> terminate_env(const std::string& chain, const std::string& signer,
                                                 const std::string& upstream) {
    return {{"ROUTE_0_SNI", "localhost"},   {"ROUTE_0_MODE", "terminate"}, {"ROUTE_0_UPSTREAM", upstream},
            {"ROUTE_0_CERT", chain},         {"ROUTE_0_SIGNER", signer},    {"ROUTE_0_SIGNER_TOKEN", "s3cret"},
            {"SIGNER_TIMEOUT_MS", "1000"},   {"SIGNER_RETRIES", "1"}};
}

// Each key kind gets its own signer and proxy, so the counters start at zero and can be compared
// with the handshakes of that kind alone.
TEST(TerminateEndToEnd, EveryKeyKindAndVersionCarriesPlaintextBothWays) {
    const struct {
        KeyType key;
        int sig_nid;  // the scheme the client saw, by signature type and digest
        // NID_undef for Ed25519, which signs without a separate digest; the digest check is then
        // skipped.
        int md_nid;
    } cases[] = {
        {KeyType::Rsa2048, EVP_PKEY_RSA_PSS, NID_sha256},
        {KeyType::EcdsaP256, EVP_PKEY_EC, NID_sha256},
        {KeyType::EcdsaP384, EVP_PKEY_EC, NID_sha384},
        {KeyType::Ed25519, EVP_PKEY_ED25519, NID_undef},
    };
    testing::TcpUpstream upstream;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::key_type_name(c.key));
        auto cert = testing::shared_pki().issue({.key = c.key});
        auto signer = testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(),
                                                  "--key", cert.key_pem.string(), "--token", "s3cret"});
        auto proxy = testing::start_proxy(terminate_env(cert.chain_pem.string(), signer->address(), upstream.address()));
        // Counts what the client completed. The proxy's handshake, signature and duration counts
        // must all equal it, which makes 2 after both versions.
        int handshakes = 0;
        for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
            SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
            auto r = testing::tls_roundtrip(proxy->port(), version, "", "ping", 9);
            ASSERT_TRUE(r.ok) << r.error << "\n" << proxy->out();
            ++handshakes;
            EXPECT_EQ(r.version, version);
            EXPECT_EQ(r.peer_sig_nid, c.sig_nid);
            if (c.md_nid != NID_undef) {
                EXPECT_EQ(r.peer_md_nid, c.md_nid);
            }
            EXPECT_EQ(r.reply, "echo:ping");
        }
        // Two replies of 9 bytes make 18. That the client has its reply does not prove that the
        // proxy has counted it, so wait for the total before the one scrape.
        auto n = testing::wait_metric(proxy->metrics_port(), "vellumgate_route_bytes_out_total", 18);
        std::string doc = testing::scrape(proxy->metrics_port());
        EXPECT_EQ(testing::metric(doc, "vellumgate_route_handshakes_total"), handshakes) << doc;
        EXPECT_EQ(testing::metric(doc, "vellumgate_route_handshake_errors_total"), 0);
        EXPECT_EQ(testing::metric(doc, "vellumgate_sign_requests_total"), handshakes);
        EXPECT_EQ(testing::metric(doc, "vellumgate_sign_errors_total"), 0);
        EXPECT_EQ(testing::metric(doc, "vellumgate_route_bytes_in_total"), 8);  // "ping" twice, plaintext only
        EXPECT_EQ(n, 18);                                                     // "echo:ping" twice
        EXPECT_EQ(testing::metric(doc, "vellumgate_sign_duration_seconds_count"), handshakes) << doc;
    }
}

// A TLS client over memory BIOs that decides how its bytes reach the
// socket: each byte in a send of its own, or everything it has written
// (a whole flight, several records) in one send.
struct PacedClient {
    // Only flush() looks at this; the other methods fill the out BIO and leave the pacing to it.
    bool byte_by_byte;
    // Owned from the constructor on: the destructor closes it, so the caller must not.
    int fd;
    SslCtxPtr ctx{SSL_CTX_new(TLS_client_method())};
    // Members are initialised in the order of declaration, so ctx must stay above ssl, which is
    // made from it.
    SslPtr ssl{SSL_new(ctx.get())};
    // Bytes from the socket wait here for OpenSSL, and its output waits in the other BIO.
    // SSL_set_bio hands both to ssl, which frees them, so they are plain pointers that nothing
    // here may free.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());

    PacedClient(bool bytes, int socket) : byte_by_byte(bytes), fd(socket) {
        SSL_set_bio(ssl.get(), in, out);
        // Must match ROUTE_0_SNI, or the connection would not belong to the route under test.
        SSL_set_tlsext_host_name(ssl.get(), "localhost");
        SSL_set_connect_state(ssl.get());
        // Without TCP_NODELAY the kernel could gather the one-byte sends into larger segments, and
        // the byte-by-byte case would lose its point.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~PacedClient() { ::close(fd); }
    // Sends what OpenSSL has written since the last call, and returns true also when there is
    // nothing. After a false the unsent rest is gone, since the BIO is emptied before the first
    // send.
    bool flush() {
        char* data = nullptr;
        const long n = BIO_get_mem_data(out, &data);
        // A copy, because the pointer leads into the BIO's own memory, which the reset just below
        // gives up.
        const std::string pending(data, static_cast<std::size_t>(n > 0 ? n : 0));
        (void)BIO_reset(out);
        // For 300 pending bytes the step is 1, which makes 300 sends, or 300, which makes a single
        // one. With nothing pending it can be 0, but then the loop body is not entered and cannot
        // spin on it.
        const std::size_t step = byte_by_byte ? 1 : pending.size();
        for (std::size_t at = 0; at < pending.size(); at += step) {
            // MSG_NOSIGNAL turns a connection closed by the proxy into a failed send; otherwise
            // SIGPIPE would end the test process.
            if (::send(fd, pending.data() + at, std::min(step, pending.size() - at), MSG_NOSIGNAL) <= 0) return false;
        }
        return true;
    }
    // Blocks until the proxy sends something. False when the proxy has closed the connection or
    // the read fails.
    bool receive() {
        char buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 && BIO_write(in, buf, static_cast<int>(n)) == n;
    }
    // Each turn lets OpenSSL go as far as it can, sends what it wrote, then waits for more input.
    // The limit of 1000 turns ends a handshake that never completes.
    bool handshake() {
        for (int i = 0; i < 1000; ++i) {
            const int r = SSL_do_handshake(ssl.get());
            // Flush before looking at the result: in TLS 1.3 the step that returns 1 also writes
            // the client's Finished, which the proxy still needs. Before a read it matters too, or
            // both sides would wait for each other.
            if (!flush()) return false;
            if (r == 1) return true;
            // An empty memory BIO makes OpenSSL ask for more input, so WANT_READ is the one
            // unfinished result that may go on.
            if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ || !receive()) return false;
        }
        return false;
    }
    // Each text in a record of its own, all sent as this client sends.
    bool send_records(const std::vector<std::string>& records) {
        for (const auto& r : records) {
            // One SSL_write gives one record as long as the text fits into 16384 bytes. The output
            // only collects in the memory BIO, so no record leaves before the flush below.
            if (SSL_write(ssl.get(), r.data(), static_cast<int>(r.size())) != static_cast<int>(r.size())) return false;
        }
        return flush();
    }
    // The upstream's answers without their "echo:" marks, until `want` bytes.
    std::string echoed(std::size_t want) {
        std::string got;
        char buf[4096];
        for (int i = 0; i < 1000 && got.size() < want; ++i) {
            const int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                // Searched in all of got, not just in the new bytes: a mark split over two reads
                // as "ec" and "ho:p" is whole only here, and leaves "p".
                for (std::size_t at; (at = got.find("echo:")) != std::string::npos;) got.erase(at, 5);
                continue;
            }
            // No whole record is left to decrypt, so fetch more bytes. On a close or an error the
            // caller gets what came so far, and its comparison shows the gap.
            if (SSL_get_error(ssl.get(), n) != SSL_ERROR_WANT_READ || !receive()) break;
        }
        return got;
    }
};

// Reads from the client go through a read-ahead buffer: a client whose
// flights and records arrive byte by byte, and one that sends a whole flight
// of records at once (records that then wait in the buffer, not in the
// socket), are both served to the end.
TEST(TerminateEndToEnd, RecordsByteByByteOrAWholeFlightAtOnce) {
    testing::TcpUpstream upstream;
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP256});
    auto signer = testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(),
                                              "--key", cert.key_pem.string(), "--token", "s3cret"});
    auto proxy = testing::start_proxy(terminate_env(cert.chain_pem.string(), signer->address(), upstream.address()));
    for (bool byte_by_byte : {true, false}) {
        SCOPED_TRACE(byte_by_byte ? "byte by byte" : "whole flights");
        const int fd = testing::connect_client(proxy->port());
        ASSERT_GE(fd, 0);
        // Takes over fd and ends with the pass, so the first connection is closed before the
        // second begins.
        PacedClient client(byte_by_byte, fd);
        ASSERT_TRUE(client.handshake()) << drain_openssl_errors() << "\n" << proxy->out();
        // Five records, of 1, 1, 1, 1 and 3000 bytes; in the second pass they all leave in one
        // send.
        ASSERT_TRUE(client.send_records({"p", "i", "n", "g", std::string(3000, 'x')}));
        // 4 + 3000 = 3004 bytes. Into how many pieces the upstream splits its echo does not
        // matter, as the marks are stripped.
        EXPECT_EQ(client.echoed(3004), "ping" + std::string(3000, 'x'));
    }
}

TEST(TerminateEndToEnd, SignerSeesTheSchemeCodeCertificateIdAndToken) {
    // openssl s_client's -sigalgs picks the scheme; the in-test signer shows
    // what arrived in the RSP request.
    const struct {
        // May be a list with colons. The last case offers rsa_pkcs1_sha256 first and still expects
        // 9, the code of rsa_pss_rsae_sha512, so the choice does not follow the client's order.
        const char* sigalgs;
        // The PKCS#1 cases use TLS 1.2, because TLS 1.3 does not allow those schemes for the
        // handshake signature.
        const char* version;
        std::uint8_t code;
    } cases[] = {
        {"rsa_pss_rsae_sha256", "-tls1_3", 7}, {"rsa_pss_rsae_sha384", "-tls1_3", 8},
        {"rsa_pss_rsae_sha512", "-tls1_2", 9}, {"rsa_pkcs1_sha256", "-tls1_2", 4},
        {"rsa_pkcs1_sha384", "-tls1_2", 5},    {"rsa_pkcs1_sha512", "-tls1_2", 6},
        {"rsa_pkcs1_sha256:rsa_pss_rsae_sha512", "-tls1_2", 9},
    };
    testing::TcpUpstream upstream;
    auto cert = testing::shared_pki().issue({.key = KeyType::Rsa2048});
    testing::UdpSigner signer(cert.private_key());
    auto proxy = testing::start_proxy(
        terminate_env(cert.chain_pem.string(), format_endpoint(signer.endpoint()), upstream.address()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sigalgs);
        // One signer serves all cases and its list keeps growing, so each case is judged by the
        // difference.
        auto before = signer.seen().size();
        auto r = testing::run_to_exit({.program = "/usr/bin/openssl",
                                      .args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(proxy->port()),
                                               "-servername", "localhost", "-sigalgs", c.sigalgs, c.version}},
                                     30s);
        // s_client prints this word for a good and for a failed verification. It shows that the
        // client got as far as its report, not that it trusts the certificate.
        EXPECT_NE(r.out.find("Verification"), std::string::npos) << r.out << r.err;
        auto seen = signer.seen();
        // Exactly one, so a repeated request would fail here too. The assert also keeps the back()
        // calls below off an empty list.
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().algorithm, c.code);
        EXPECT_EQ(seen.back().certificate_id, cert.certificate_id);
        EXPECT_EQ(std::string(seen.back().token.begin(), seen.back().token.end()), "s3cret");
    }
}

TEST(TerminateEndToEnd, CurlGetsTheUpstreamsAnswer) {
    testing::TcpUpstream upstream;
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP256});
    // Started without --token while the proxy's route has one; the transfer must work all the
    // same.
    auto signer = testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(), "--key",
                                              cert.key_pem.string()});
    auto proxy = testing::start_proxy(terminate_env(cert.chain_pem.string(), signer->address(), upstream.address()));
    const std::string port = std::to_string(proxy->port());
    for (const char* version : {"--tlsv1.3", "--tlsv1.2"}) {
        SCOPED_TRACE(version);
        auto r = testing::run_to_exit({.program = "/usr/bin/curl",
                                      .args = {"-sS", "--cacert", cert.chain_pem.string(), version, "--resolve",
                                               "localhost:" + port + ":127.0.0.1", "https://localhost:" + port + "/"}},
                                     30s);
        EXPECT_EQ(r.status.code, 0) << r.err;
        // An HTTP request gets this body from the upstream, not the echo that the other tests see.
        EXPECT_EQ(r.out, "hello from upstream\n");
    }
}

TEST(TerminateEndToEnd, ChainFetchedFromTheSignerByName) {
    testing::TcpUpstream upstream;
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP384});
    auto signer = testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(), "--key",
                                              cert.key_pem.string()});
    auto env = terminate_env("", signer->address(), upstream.address());
    // With the file setting gone, the signer is the only source of the chain.
    env.erase("ROUTE_0_CERT");
    env["ROUTE_0_CERT_NAME"] = "localhost";
    auto proxy = testing::start_proxy(env);
    char id[17];
    std::snprintf(id, sizeof(id), "%016llx", static_cast<unsigned long long>(cert.certificate_id));
    // The id ties the fetched chain to the certificate issued above, and the source tells it from
    // a chain read from disk, which is logged as "file".
    EXPECT_NE(proxy->out().find("certificate_id=\"" + std::string(id) + "\" source=\"signer\""),
              std::string::npos)
        << proxy->out();
    auto r = testing::tls_roundtrip(proxy->port(), TLS1_3_VERSION, "", "ping", 9);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.reply, "echo:ping");
}

TEST(TerminateEndToEnd, SignerFailureEndsTheHandshakeWithItsText) {
    testing::TcpUpstream upstream;
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP256});
    testing::UdpSigner signer(cert.private_key());
    // The proxy's log spells code 3 as UNAUTHORIZED and repeats the text after it, which is what
    // the check below looks for.
    signer.set_mode(testing::UdpSigner::Mode::Error, 3, "who are you");
    auto proxy = testing::start_proxy(
        terminate_env(cert.chain_pem.string(), format_endpoint(signer.endpoint()), upstream.address()));
    auto r = testing::tls_roundtrip(proxy->port(), 0, "", "ping", 9);
    EXPECT_FALSE(r.ok);
    auto line = proxy->wait_for_line("connection ended", 10s);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("TLS handshake with 127.0.0.1:"), std::string::npos) << *line;
    EXPECT_NE(line->find("remote signing via " + format_endpoint(signer.endpoint()) +
                         " failed: signer replied UNAUTHORIZED: who are you"),
              std::string::npos)
        << *line;
    std::string doc = testing::scrape(proxy->metrics_port());
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_handshake_errors_total"), 1);
    EXPECT_EQ(testing::metric(doc, "vellumgate_sign_errors_total"), 1);
}

TEST(TerminateEndToEnd, UnreachableUpstreamAfterTheHandshake) {
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP256});
    auto signer = testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(), "--key",
                                              cert.key_pem.string()});
    // A port with nothing listening: the upstream refuses.
    const std::string dead = "127.0.0.1:" + std::to_string(testing::closed_port());
    auto proxy = testing::start_proxy(terminate_env(cert.chain_pem.string(), signer->address(), dead));
    // The upstream is needed only once TLS is up, so the client's handshake succeeds and ok is
    // expected, though no echo can come.
    auto r = testing::tls_roundtrip(proxy->port(), 0, "", "ping", 1);
    EXPECT_TRUE(r.ok) << r.error;
    // The one failure is logged twice: as a warning that names the route, and at the end of the
    // connection with the address and the cause.
    auto warn = proxy->wait_for_line("cannot reach upstream", 10s);
    ASSERT_TRUE(warn);
    EXPECT_NE(warn->find("route=0"), std::string::npos);
    auto ended = proxy->wait_for_line("connection ended", 10s);
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->find("connect upstream " + dead + ": "), std::string::npos) << *ended;
    std::string doc = testing::scrape(proxy->metrics_port());
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_handshakes_total"), 1);
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_upstream_errors_total"), 1);
}

// One worker thread: a signature that takes 2 s must not hold up another
// client's handshake on the same loop, and a client that leaves while its
// signature is pending is cleaned up when the signer answers.
TEST(TerminateEndToEnd, PendingSignatureDoesNotBlockTheWorker) {
    testing::TcpUpstream upstream;
    // Both names are in one certificate, so the two routes can share it and differ in how fast
    // their signer answers.
    auto cert = testing::shared_pki().issue({.key = KeyType::EcdsaP256, .dns_names = {"localhost", "slow.test"}});
    auto slow = testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(), "--key",
                                            cert.key_pem.string(), "--delay-ms", "2000"});
    auto fast = testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(), "--key",
                                            cert.key_pem.string()});
    auto env = terminate_env(cert.chain_pem.string(), fast->address(), upstream.address());
    // The 1000 ms from terminate_env would run out before the slow signer's 2000 ms delay.
    env["SIGNER_TIMEOUT_MS"] = "5000";
    env["ROUTE_1_SNI"] = "slow.test";
    env["ROUTE_1_MODE"] = "terminate";
    env["ROUTE_1_UPSTREAM"] = upstream.address();
    env["ROUTE_1_CERT"] = cert.chain_pem.string();
    env["ROUTE_1_SIGNER"] = slow->address();
    auto proxy = testing::start_proxy(env, "0");
    // With a second worker the quick client could be served there, and the test would prove
    // nothing about blocking.
    ASSERT_NE(proxy->out().find("workers=1"), std::string::npos) << proxy->out();

    // A client on the slow route whose handshake waits for its signature.
    auto slow_client = std::async(std::launch::async, [&] {
        // Runs on a thread of its own because SSL_connect blocks here for the whole delay. It uses
        // proxy by reference, which holds even if an assert returns early: the future is destroyed
        // before proxy, and its destructor waits for the thread.
        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        int fd = testing::connect_client(proxy->port());
        SslPtr ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        SSL_set_tlsext_host_name(ssl.get(), "slow.test");
        bool ok = SSL_connect(ssl.get()) == 1;
        ::close(fd);
        return ok;
    });
    // Another that leaves as soon as its ClientHello is out.
    {
        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        int fd = testing::connect_client(proxy->port());
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        SslPtr ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        SSL_set_tlsext_host_name(ssl.get(), "slow.test");
        // On a non-blocking socket the call writes the ClientHello, finds no answer yet and
        // returns; closing the socket then leaves the signature without a client.
        EXPECT_NE(SSL_connect(ssl.get()), 1);
        ::close(fd);
    }
    // The label text picks the sample of route 1. Its count of 2 stands for the waiting client and
    // the one that left.
    ASSERT_EQ(testing::wait_metric(proxy->metrics_port(), "vellumgate_route_connections_total{route=\"1\"", 2), 2);
    // Both slow signatures are in flight once the slow route counted them.
    const auto start = std::chrono::steady_clock::now();
    auto quick = testing::tls_roundtrip(proxy->port(), 0, "", "ping", 9);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(quick.ok) << quick.error;
    EXPECT_EQ(quick.reply, "echo:ping");
    // A handshake held up behind the slow signer would need most of its 2000 ms, so 1500 ms
    // separates the two outcomes and leaves room for a slow machine.
    EXPECT_LT(took, 1500ms) << "the fast route waited behind the slow signature";
    // Waits for the thread and checks that the delayed signature still completes its handshake.
    EXPECT_TRUE(slow_client.get());
    // The client that left makes its handshake fail once the reply is in.
    auto ended = proxy->wait_for_line("connection ended", 10s);
    EXPECT_TRUE(ended);
    EXPECT_EQ(proxy->send_signal(SIGINT), true);
    auto exit = proxy->wait_exit(10s);
    ASSERT_TRUE(exit);
    // Code 0 means that the proxy ended in order on the signal; a crash while cleaning up after
    // the client that left would show here.
    EXPECT_EQ(exit->code, 0) << proxy->err();
}

}  // namespace
}  // namespace vellumgate
