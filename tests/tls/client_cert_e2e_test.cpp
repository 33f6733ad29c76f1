// Client certificates on a terminate route, end to end: the real binary, the
// reference signer, a small CA made here with OpenSSL, OpenSSL clients, and
// the PROXY v2 header the upstream receives, parsed back.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_support.hpp"
#include "preface/proxy_header.hpp"
#include "support/loopback.hpp"
#include "support/signer_process.hpp"
#include "support/tcp_upstream.hpp"
#include "support/test_pki.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// ---- a small CA ----------------------------------------------------------

enum class Eku { ClientAuth, ServerAuth };

// A certificate with its private key. Keeping both together lets a Made act as the issuer of
// further certificates, whose name comes from cert and whose signature comes from key.
struct Made {
    X509Ptr cert;
    EvpPkeyPtr key;
};

EvpPkeyPtr p256_key() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }

// Builds an extension from the text form used in OpenSSL configuration files and appends it to
// cert. For a self-signed certificate the caller passes the same object as cert and issuer.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // No configuration database is attached, so value has to be complete in itself and cannot
    // refer to a named section.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(ext);
}

// The defaults describe a good client leaf, valid from an hour ago until a day ahead, so a test
// names only what differs. For a CA the eku field is not used.
struct CertWanted {
    std::string cn;
    const Made* issuer = nullptr;  // none: self-signed
    long from = -3600;             // notBefore, seconds from now
    long until = 86400;            // notAfter, seconds from now
    Eku eku = Eku::ClientAuth;
    bool ca = false;
    std::size_t padding = 0;  // bytes of a comment extension, to make it big
};

// The order matters: the subject comes before the issuer name, the public key before the key
// identifier, and the signature last, because it covers everything set before it.
Made make_cert(const CertWanted& w) {
    Made m{X509Ptr(X509_new()), p256_key()};
    X509* c = m.cert.get();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(c, 2);
    std::uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // The shift clears the top bit of the random 64-bit number. Serials have to differ between
    // certificates of one CA because write_crl names the revoked one by its serial.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), serial >> 1);
    X509_gmtime_adj(X509_getm_notBefore(c), w.from);
    X509_gmtime_adj(X509_getm_notAfter(c), w.until);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vellumgate test"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(w.cn.c_str()), -1,
                               -1, 0);
    // Without an issuer the certificate stands in for its own, which works only because its
    // subject name has been filled in above.
    X509* issuer = w.issuer ? w.issuer->cert.get() : c;
    X509_set_issuer_name(c, X509_get_subject_name(issuer));
    X509_set_pubkey(c, m.key.get());
    if (w.ca) {
        add_ext(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c, issuer, NID_key_usage, "critical,digitalSignature");
        add_ext(c, issuer, NID_ext_key_usage, w.eku == Eku::ClientAuth ? "clientAuth" : "serverAuth");
    }
    // The identifier is a hash of the public key, so the key must already be set.
    add_ext(c, issuer, NID_subject_key_identifier, "hash");
    if (w.padding) add_ext(c, issuer, NID_netscape_comment, std::string(w.padding, 'x').c_str());
    // A self-signed certificate is signed with its own new key, any other with the key of its
    // issuer.
    EVP_PKEY* signing = w.issuer ? w.issuer->key.get() : m.key.get();
    if (X509_sign(c, signing, EVP_sha256()) <= 0) throw std::runtime_error("sign");
    return m;
}

// Writes the certificates one after another in the given order. The file is closed when bio goes
// out of scope, so it is complete once the function returns.
void write_pem(const std::filesystem::path& path, const std::vector<const X509*>& certs) {
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    for (const X509* c : certs) PEM_write_bio_X509(bio.get(), const_cast<X509*>(c));
}

// A CRL of `ca` revoking `revoked`, valid from an hour ago for a day.
void write_crl(const std::filesystem::path& path, const Made& ca, const X509* revoked) {
    std::unique_ptr<X509_CRL, OsslFree<X509_CRL_free>> crl(X509_CRL_new());
    // As with certificates the number counts from zero: 1 means a version 2 CRL.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get()));
    // One time object serves for all three dates. This call allocates it, the later ones overwrite
    // it, and that is possible because each setter takes a copy.
    std::unique_ptr<ASN1_TIME, OsslFree<ASN1_TIME_free>> t(X509_gmtime_adj(nullptr, -3600));
    X509_CRL_set1_lastUpdate(crl.get(), t.get());
    X509_gmtime_adj(t.get(), 86400);
    X509_CRL_set1_nextUpdate(crl.get(), t.get());
    // A plain pointer, because X509_CRL_add0_revoked below hands the entry over to the CRL, which
    // then frees it.
    X509_REVOKED* entry = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(entry, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(revoked)));  // copied
    X509_gmtime_adj(t.get(), -60);
    X509_REVOKED_set_revocationDate(entry, t.get());
    X509_CRL_add0_revoked(crl.get(), entry);
    // Sorting changes the order of the signed content, so it has to come before the signature.
    X509_CRL_sort(crl.get());
    if (X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256()) <= 0) throw std::runtime_error("CRL sign");
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    PEM_write_bio_X509_CRL(bio.get(), crl.get());
}

// The first call of i2d_X509 only returns the length. The second writes the bytes and moves the
// pointer it is given past them, hence the separate p.
Bytes der_of(const X509* c) {
    const int n = i2d_X509(c, nullptr);
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(c, &p);
    return out;
}

// ---- a client that may corrupt its Certificate message -------------------

struct ClientOutcome {
    bool handshake_ok = false;  // SSL_connect returned 1
    bool echoed = false;        // "ping" made it through and "pong" came back
    // Stays -1 while no alert has been seen; the first one found is kept.
    int alert = -1;             // the alert the proxy sent, if any
    // The OpenSSL error queue as text, one error per line, for the messages of failed checks.
    std::string errors;
};

// In TLS 1.2 the client's Certificate message travels in the clear: turning
// its first certificate's outer SEQUENCE into a SET makes it unparsable.
void corrupt_certificate(Bytes& records) {
    // Walks the buffer record by record, so it must begin at a record boundary. A record has 5
    // bytes of header: type, two of version, two of length. Type 22 is a handshake record, which
    // holds messages with a 4-byte header: type and three bytes of length.
    std::size_t at = 0;
    while (at + 5 <= records.size()) {
        // The length is big-endian: the bytes 0x01 0x2c give 256 + 44 = 300.
        const std::size_t len = (records[at + 3] << 8) | records[at + 4];
        if (records[at] == 22) {
            std::size_t m = at + 5;
            while (m + 4 <= at + 5 + len) {
                const std::size_t mlen = (records[m + 1] << 16) | (records[m + 2] << 8) | records[m + 3];
                // Type 11 is Certificate. After its 4-byte header come 3 bytes of list length and
                // 3 of certificate length, so the DER starts at m + 10; in the first record m is 5
                // and the byte is at 15. A message without certificates has a length of 3 and is
                // left alone. Only the tag changes, so all the lengths still fit.
                if (records[m] == 11 && mlen >= 7 && m + 10 < records.size()) records[m + 10] = 0x31;
                m += 4 + mlen;
            }
        }
        at += 5 + len;
    }
}

// One connection through the proxy over memory BIOs, so that the bytes can
// be looked at on the way. The client presents `chain` (leaf first) with
// `key`, or nothing.
ClientOutcome run_client(std::uint16_t port, int version, const std::vector<const X509*>& chain, EVP_PKEY* key,
                         bool corrupt = false, testing::TcpUpstream* upstream = nullptr, Bytes* header = nullptr) {
    // With an upstream given, this function also plays the server: it accepts the proxied
    // connection, stores the PROXY header in header and answers "pong". Without one nobody
    // answers, which suits the runs that expect a refusal.
    ClientOutcome out;
    // No trust store or verify mode is set, so the client accepts whatever certificate the proxy
    // serves; these tests are about the client's own.
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    // Equal minimum and maximum pin the handshake to exactly one version.
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    // Extra certificates are attached to the current leaf, so the leaf must be set first. The
    // context takes its own references and the caller keeps its certificates.
    if (!chain.empty()) {
        SSL_CTX_use_certificate(ctx.get(), const_cast<X509*>(chain[0]));
        SSL_CTX_use_PrivateKey(ctx.get(), key);
        for (std::size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx.get(), const_cast<X509*>(chain[i]));
    }
    testing::Fd fd(testing::connect_client(port));
    if (!fd) {
        out.errors = "connect failed";
        return out;
    }
    SslPtr ssl(SSL_new(ctx.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* wire = BIO_new(BIO_s_mem());
    // From here ssl owns both BIOs, and the two plain pointers are valid as long as it lives. The
    // proxy's bytes go into in, and what OpenSSL wants to send is taken from wire.
    SSL_set_bio(ssl.get(), in, wire);
    // Must equal ROUTE_0_SNI in start(), or the connection would not match the route.
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    SSL_set_connect_state(ssl.get());

    // Collects everything OpenSSL has written before sending it, so that corrupt_certificate sees
    // whole records and not pieces cut at the buffer size.
    auto flush = [&] {
        char buf[65536];
        Bytes pending;
        for (int n; (n = BIO_read(wire, buf, sizeof buf)) > 0;) pending.insert(pending.end(), buf, buf + n);
        if (corrupt) corrupt_certificate(pending);
        // The proxy may already have closed the connection. MSG_NOSIGNAL keeps that from killing
        // the test with SIGPIPE, and the result is ignored because the next receive shows the
        // refusal.
        if (!pending.empty()) (void)::send(fd.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
    };
    // Blocks for one chunk of any size; if it holds only part of a record, OpenSSL asks for more
    // and the loops below call again. False means that the proxy closed the connection or that
    // reading failed.
    auto receive = [&]() -> bool {
        char buf[65536];
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) return false;
        BIO_write(in, buf, static_cast<int>(n));
        return true;
    };
    auto note_errors = [&] {
        for (unsigned long e; (e = ERR_get_error()) != 0;) {
            const int reason = ERR_GET_REASON(e);
            // OpenSSL reports a received alert as an SSL error whose reason is the alert number
            // plus SSL_AD_REASON_OFFSET, which is 1000. Reason 1116 therefore gives alert 116.
            if (ERR_GET_LIB(e) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET && out.alert < 0)
                out.alert = reason - SSL_AD_REASON_OFFSET;
            char text[256];
            ERR_error_string_n(e, text, sizeof text);
            out.errors += std::string(text) + "\n";
        }
    };

    // The error queue belongs to the thread, so errors left by earlier calls would otherwise be
    // taken for errors of this connection.
    ERR_clear_error();
    for (int step = 0; step < 100; ++step) {
        const int r = SSL_do_handshake(ssl.get());
        // Has to come before the result is looked at: when the handshake wants to read, its own
        // messages must go out first, or both sides would wait for each other.
        flush();
        if (r == 1) {
            out.handshake_ok = true;
            break;
        }
        // Wanting more input is the one result that continues the loop. Any other error, or a
        // connection closed by the proxy, ends the run with the queued errors recorded.
        if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ || !receive()) {
            note_errors();
            return out;
        }
    }
    if (!out.handshake_ok) return out;
    SSL_write(ssl.get(), "ping", 4);
    flush();
    if (upstream) {
        testing::Fd server = upstream->accept(testing::Clock::now() + testing::kWait);
        if (server) {
            // The fixed part of a PROXY v2 header is 16 bytes long, and its last two give the
            // length of the rest in big-endian order.
            auto head = testing::read_some_bytes(server.get(), 16, testing::Clock::now() + testing::kWait).bytes;
            if (head.size() == 16) {
                const std::size_t rest = (head[14] << 8) | head[15];
                // Reads the rest of the header and the 4 bytes of "ping" behind it. With a length
                // of 200 that is 204 bytes, making 220 in head.
                auto body = testing::read_some_bytes(server.get(), rest + 4, testing::Clock::now() + testing::kWait);
                head.insert(head.end(), body.bytes.begin(), body.bytes.end());
                // Cuts "ping" off again, which leaves 216 bytes in that example. If fewer than 20
                // bytes arrived, the caller's header is left as it was.
                if (header && head.size() >= 20) header->assign(head.begin(), head.end() - 4);
                testing::send_all(server.get(), "pong");
            }
        }
    }
    // TLS 1.3: the verdict on the certificate comes after the client's
    // handshake has ended, with its first read.
    char reply[4];
    for (int step = 0; step < 100; ++step) {
        const int n = SSL_read(ssl.get(), reply, sizeof reply);
        // A reply counts only when all 4 bytes come out of one read; a shorter read ends the loop
        // below without an echo.
        if (n == 4) {
            out.echoed = std::string(reply, 4) == "pong";
            break;
        }
        if (SSL_get_error(ssl.get(), n) != SSL_ERROR_WANT_READ || !receive()) {
            note_errors();
            break;
        }
    }
    return out;
}

// ---- the setting ---------------------------------------------------------

class ClientCertTest : public ::testing::Test {
protected:
    // The CA, the served certificate and the signer are made once and shared by all the tests of
    // the suite, while each test starts its own proxy.
    static void SetUpTestSuite() {
        pki_ = new testing::TestPki();
        ca_ = new Made(make_cert({.cn = "Client Root", .ca = true}));
        // The client CA is separate from the PKI that issues the proxy's own certificate, so trust
        // in the one says nothing about the other.
        write_pem(pki_->dir() / "client-ca.pem", {ca_->cert.get()});
        auto served = pki_->issue({.key = testing::KeyType::EcdsaP256});
        served_chain_ = new std::string(served.chain_pem.string());
        signer_ = testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", served.chain_pem.string(),
                                                 "--key", served.key_pem.string(), "--token", "s3cret"})
                      .release();
    }
    static void TearDownTestSuite() {
        // The signer goes first, because it was started with files that pki_ issued.
        delete signer_;
        delete served_chain_;
        delete ca_;
        delete pki_;
    }

    // Starts a proxy with a single route that checks client certificates against the file ca. The
    // token has to equal the one the signer was started with. The two PROXY protocol settings are
    // what let the tests see the client's identity at the upstream.
    static std::unique_ptr<testing::ProxyProcess> start(testing::TcpUpstream& upstream, const std::string& auth,
                                                        const std::string& ca, const std::string& crl = {}) {
        testing::ProxyProcess::Env env{{"ROUTE_0_SNI", "localhost"},
                                       {"ROUTE_0_UPSTREAM", upstream.address()},
                                       {"ROUTE_0_CERT", *served_chain_},
                                       {"ROUTE_0_SIGNER", signer_->address()},
                                       {"ROUTE_0_SIGNER_TOKEN", "s3cret"},
                                       {"ROUTE_0_PROXY_PROTOCOL", "v2"},
                                       {"ROUTE_0_PROXY_PROTOCOL_CLIENT_CERT", "1"},
                                       {"ROUTE_0_CLIENT_CA", ca},
                                       {"ROUTE_0_CLIENT_AUTH", auth}};
        // An empty crl leaves the variable out altogether, so the route runs without a revocation
        // list.
        if (!crl.empty()) env.emplace("ROUTE_0_CLIENT_CRL", crl);
        return testing::start_proxy(env);
    }
    // The full series name with its labels; the route number and the name must agree with the
    // settings in start().
    static std::string counter(const std::string& result) {
        return "vellumgate_route_client_cert_checks_total{route=\"0\",sni=\"localhost\",result=\"" + result + "\"}";
    }

    // Static because SetUpTestSuite runs before any fixture object exists.
    static testing::TestPki* pki_;
    static Made* ca_;
    static std::string* served_chain_;
    static testing::SignerProcess* signer_;
};

testing::TestPki* ClientCertTest::pki_ = nullptr;
Made* ClientCertTest::ca_ = nullptr;
std::string* ClientCertTest::served_chain_ = nullptr;
testing::SignerProcess* ClientCertTest::signer_ = nullptr;

const char* name_of(int version) { return version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2"; }

// The TLVs of `header` by type, and the SSL TLV's flags, verify and subs.
struct SeenHeader {
    // Keyed by type, so if a type occurs twice the later value is the one kept.
    std::map<std::uint8_t, Bytes> tlvs;
    std::uint8_t client_flags = 0;
    std::uint32_t verify = 0;
    std::map<std::uint8_t, Bytes> ssl;
};

// Gives nothing when the header does not parse, when its SSL TLV is absent or shorter than its 5
// fixed bytes, or when the TLVs nested in it do not parse.
std::optional<SeenHeader> read_header(const Bytes& header) {
    auto tlvs = proxy_v2_tlvs(header);
    if (!tlvs) return std::nullopt;
    SeenHeader seen;
    for (auto& t : *tlvs) seen.tlvs[t.type] = t.value;
    // If the TLV is absent, the lookup inserts an empty value, which the size check then turns
    // away.
    const Bytes& ssl = seen.tlvs[PP2_TYPE_SSL];
    if (ssl.size() < 5) return std::nullopt;
    seen.client_flags = ssl[0];
    // The value starts with one byte of flags and a big-endian 32-bit result. The cast is needed
    // for the top byte, which could overflow a signed int when shifted by 24. The nested TLVs
    // follow from offset 5.
    seen.verify = (std::uint32_t(ssl[1]) << 24) | (ssl[2] << 16) | (ssl[3] << 8) | ssl[4];
    auto subs = parse_proxy_tlvs(std::span(ssl).subspan(5));
    if (!subs) return std::nullopt;
    for (auto& t : *subs) seen.ssl[t.type] = t.value;
    return seen;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(ClientCertTest, RequiredWithAGoodCertificateReachesTheUpstreamWithItsIdentity) {
    testing::TcpUpstream upstream(testing::TcpUpstream::Mode::Manual);
    auto proxy = start(upstream, "required", (pki_->dir() / "client-ca.pem").string());
    // Issued directly by the CA the route trusts, so the leaf alone is a complete chain.
    Made leaf = make_cert({.cn = "alice", .issuer = ca_});
    const Bytes leaf_der = der_of(leaf.cert.get());
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(name_of(version));
        Bytes header;
        auto seen_by_client = run_client(proxy->port(), version, {leaf.cert.get()}, leaf.key.get(), false, &upstream,
                                         &header);
        ASSERT_TRUE(seen_by_client.echoed) << seen_by_client.errors << proxy->output();
        auto seen = read_header(header);
        ASSERT_TRUE(seen);
        // The flags say that the client used TLS and that it presented a certificate, both on this
        // connection and in this session.
        EXPECT_EQ(seen->client_flags, PP2_CLIENT_SSL | PP2_CLIENT_CERT_CONN | PP2_CLIENT_CERT_SESS);
        // Zero is the protocol's value for a certificate that was presented and verified.
        EXPECT_EQ(seen->verify, 0u);
        EXPECT_EQ(seen->ssl[PP2_SUBTYPE_SSL_CN], text_bytes("alice"));
        EXPECT_EQ(seen->tlvs[PP2_TYPE_CLIENT_CERT_DER], leaf_der);
        // The digest is computed here from the certificate itself, so the TLV is checked against
        // an independent value.
        Bytes digest(32);
        EVP_Digest(leaf_der.data(), leaf_der.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
        EXPECT_EQ(seen->tlvs[PP2_TYPE_CLIENT_CERT_SHA256], digest);
    }
    // One accepted connection for each of the two versions.
    EXPECT_EQ(testing::wait_metric(proxy->metrics_port(), counter("ok"), 2), 2);
}

TEST_F(ClientCertTest, RequiredWithoutACertificateIsRefusedWithTheProtocolsAlert) {
    testing::TcpUpstream upstream(testing::TcpUpstream::Mode::Manual);
    auto proxy = start(upstream, "required", (pki_->dir() / "client-ca.pem").string());
    // TLS 1.3 names the fault; TLS 1.2 has only handshake_failure.
    for (auto [version, alert] : {std::pair{TLS1_3_VERSION, 116}, std::pair{TLS1_2_VERSION, 40}}) {
        SCOPED_TRACE(name_of(version));
        // An empty chain makes the client answer the certificate request with an empty list.
        auto seen = run_client(proxy->port(), version, {}, nullptr);
        EXPECT_FALSE(seen.echoed);
        EXPECT_EQ(seen.alert, alert) << seen.errors;
    }
    EXPECT_EQ(testing::wait_metric(proxy->metrics_port(), counter("missing"), 2), 2);
    auto line = proxy->wait_for_line("no client certificate, and the route requires one", 10s);
    ASSERT_TRUE(line) << proxy->output();
    EXPECT_NE(line->find("client_verify=\"missing\""), std::string::npos) << *line;
}

TEST_F(ClientCertTest, OptionalWithoutACertificateProceedsAndTheHeaderSaysSo) {
    testing::TcpUpstream upstream(testing::TcpUpstream::Mode::Manual);
    auto proxy = start(upstream, "optional", (pki_->dir() / "client-ca.pem").string());
    Bytes header;
    auto seen_by_client = run_client(proxy->port(), TLS1_3_VERSION, {}, nullptr, false, &upstream, &header);
    ASSERT_TRUE(seen_by_client.echoed) << seen_by_client.errors << proxy->output();
    auto seen = read_header(header);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->client_flags, PP2_CLIENT_SSL);
    // The connection is let through, yet verify must not be zero, or the upstream would read it as
    // a verified certificate.
    EXPECT_NE(seen->verify, 0u);
    // Uses contains because a lookup with brackets would create the entry that is supposed to be
    // absent.
    EXPECT_FALSE(seen->ssl.contains(PP2_SUBTYPE_SSL_CN));
    EXPECT_FALSE(seen->tlvs.contains(PP2_TYPE_CLIENT_CERT_DER));
    // A missing certificate counts as "none" on an optional route and as "missing" on a required
    // one.
    EXPECT_EQ(testing::wait_metric(proxy->metrics_port(), counter("none"), 1), 1);
}

TEST_F(ClientCertTest, BadCertificatesFailWithTheirAlertAndCounter) {
    testing::TcpUpstream upstream(testing::TcpUpstream::Mode::Manual);
    // Optional: a certificate that is sent must still pass.
    auto proxy = start(upstream, "optional", (pki_->dir() / "client-ca.pem").string());
    Made stranger_ca = make_cert({.cn = "Other Root", .ca = true});
    Made inter = make_cert({.cn = "Client Intermediate", .issuer = ca_, .ca = true});
    std::vector<Made> made;
    // The references returned by keep and the pointers in top point into this vector, so it must
    // not reallocate. It takes 11 certificates: six links, the deep leaf, three big intermediates
    // and the heavy leaf. Going beyond 16 would leave them dangling.
    made.reserve(16);
    auto keep = [&](Made m) -> const Made& { return made.emplace_back(std::move(m)); };
    // A chain longer than the cap, of intermediates each issuing the next.
    std::vector<const X509*> long_chain;
    const Made* top = &inter;
    std::vector<const Made*> links;
    // Link 0 is issued by inter and each later link by the one before it, so top ends at link 5,
    // which then issues the leaf.
    for (int i = 0; i < 6; ++i) top = &keep(make_cert({.cn = "link " + std::to_string(i), .issuer = top, .ca = true}));
    const Made& long_leaf = keep(make_cert({.cn = "deep", .issuer = top}));
    long_chain.push_back(long_leaf.cert.get());
    // At this point made holds links 0 to 5 and then the leaf. Going backwards from the second
    // last entry gives link 5 down to link 0, so each certificate is followed by its issuer. With
    // the leaf and inter the chain has 8 certificates. This has to run before the big ones are
    // added to made.
    for (auto it = made.rbegin() + 1; it != made.rend(); ++it) long_chain.push_back(it->cert.get());
    long_chain.push_back(inter.cert.get());
    // A chain over the byte cap: three big intermediates.
    const Made& big1 = keep(make_cert({.cn = "big 1", .issuer = ca_, .ca = true, .padding = 12000}));
    // The padding of the three intermediates alone comes to 36000 bytes, while the chain has only
    // four certificates.
    const Made& big2 = keep(make_cert({.cn = "big 2", .issuer = &big1, .ca = true, .padding = 12000}));
    const Made& big3 = keep(make_cert({.cn = "big 3", .issuer = &big2, .ca = true, .padding = 12000}));
    const Made& big_leaf = keep(make_cert({.cn = "heavy", .issuer = &big3}));

    // When leaf is empty, extra is the complete chain with its leaf first, and the loop below
    // finds the matching key.
    struct Case {
        const char* name;
        Made leaf;
        std::vector<const X509*> extra;
        bool corrupt;
        int version;
        int alert;
        const char* result;
    };
    std::vector<Case> cases;
    cases.push_back({"expired", make_cert({.cn = "old", .issuer = ca_, .from = -86400, .until = -3600}), {}, false,
                     TLS1_3_VERSION, SSL_AD_CERTIFICATE_EXPIRED, "expired"});
    // Shares the generic bad_certificate alert with other faults, so it is the counter that tells
    // an early certificate from a damaged one.
    cases.push_back({"not yet valid", make_cert({.cn = "early", .issuer = ca_, .from = 86400, .until = 2 * 86400}),
                     {}, false, TLS1_3_VERSION, SSL_AD_BAD_CERTIFICATE, "not_yet_valid"});
    cases.push_back({"server EKU", make_cert({.cn = "server", .issuer = ca_, .eku = Eku::ServerAuth}), {}, false,
                     TLS1_3_VERSION, SSL_AD_UNSUPPORTED_CERTIFICATE, "bad_purpose"});
    cases.push_back({"unknown CA", make_cert({.cn = "stranger", .issuer = &stranger_ca}), {}, false, TLS1_2_VERSION,
                     SSL_AD_UNKNOWN_CA, "unknown_ca"});
    // The client gets the same alert as for an unknown CA; only the result label separates the
    // two.
    cases.push_back({"self-signed leaf", make_cert({.cn = "myself"}), {}, false, TLS1_3_VERSION, SSL_AD_UNKNOWN_CA,
                     "self_signed"});
    // The certificate itself is good, so the refusal comes from the changed byte alone. TLS 1.2 is
    // required, since TLS 1.3 encrypts this message.
    cases.push_back({"malformed DER", make_cert({.cn = "broken", .issuer = ca_}), {}, true, TLS1_2_VERSION,
                     SSL_AD_DECODE_ERROR, "malformed"});
    cases.push_back({"chain too long", {}, long_chain, false, TLS1_3_VERSION, SSL_AD_UNKNOWN_CA, "chain_too_long"});
    cases.push_back({"chain too big", {}, {big_leaf.cert.get(), big3.cert.get(), big2.cert.get(), big1.cert.get()},
                     false, TLS1_3_VERSION, SSL_AD_ILLEGAL_PARAMETER, "too_large"});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const X509*> chain = c.extra;
        EVP_PKEY* key = nullptr;
        if (c.leaf.cert) {
            chain.insert(chain.begin(), c.leaf.cert.get());
            key = c.leaf.key.get();
        } else {
            // The two ready-made chains are told apart by their first certificate, because the
            // client must sign with the key of that leaf.
            key = (chain.front() == long_leaf.cert.get() ? long_leaf : big_leaf).key.get();
        }
        auto seen = run_client(proxy->port(), c.version, chain, key, c.corrupt);
        EXPECT_FALSE(seen.echoed);
        EXPECT_EQ(seen.alert, c.alert) << seen.errors;
        // All the cases share one proxy, but each has its own result label, so every counter is
        // expected to reach exactly 1.
        EXPECT_EQ(testing::wait_metric(proxy->metrics_port(), counter(c.result), 1), 1) << proxy->output();
    }
    auto line = proxy->wait_for_line("rejected (expired): certificate has expired", 10s);
    ASSERT_TRUE(line) << proxy->output();
    EXPECT_NE(line->find("CN=old"), std::string::npos) << *line;
    // None of the bad certificates, the unparsable one included, may bring the proxy down.
    EXPECT_TRUE(proxy->running());
}

TEST_F(ClientCertTest, AnUnusableCaFileAtRunTimeKeepsTheAnchorsInService) {
    // A file of its own, because this test replaces it while the other tests go on using
    // client-ca.pem.
    const auto ca_path = pki_->dir() / "client-ca-swapped.pem";
    write_pem(ca_path, {ca_->cert.get()});
    testing::TcpUpstream upstream(testing::TcpUpstream::Mode::Manual);
    auto proxy = start(upstream, "required", ca_path.string());
    Made leaf = make_cert({.cn = "bob", .issuer = ca_});

    {
        // The temporary stream is closed at the end of the statement, so the content is complete
        // before the rename. The rename swaps the file in one step, and the proxy cannot read a
        // half-written one.
        std::ofstream(ca_path.string() + ".new") << "-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n";
        std::filesystem::rename(ca_path.string() + ".new", ca_path);
    }
    // Waiting for the message proves that the bad file has been looked at; connecting earlier
    // would show nothing about it.
    ASSERT_TRUE(proxy->wait_for_line("client CA unusable, keeping the anchors in service", 10s)) << proxy->output();
    auto seen = run_client(proxy->port(), TLS1_3_VERSION, {leaf.cert.get()}, leaf.key.get(), false, &upstream);
    EXPECT_TRUE(seen.echoed) << seen.errors << proxy->output();

    // A new, good file replaces the anchors: the old CA's clients are out.
    Made other_ca = make_cert({.cn = "Next Root", .ca = true});
    write_pem(ca_path.string() + ".new", {other_ca.cert.get()});
    std::filesystem::rename(ca_path.string() + ".new", ca_path);
    ASSERT_TRUE(proxy->wait_for_line("client CA re-read", 10s)) << proxy->output();
    // The same leaf that passed before is now refused, since its issuer is no longer among the
    // anchors.
    seen = run_client(proxy->port(), TLS1_3_VERSION, {leaf.cert.get()}, leaf.key.get());
    EXPECT_EQ(seen.alert, SSL_AD_UNKNOWN_CA) << seen.errors;
    // The unusable file stays in place across a whole connection, yet it may be reported only
    // once.
    std::size_t warnings = 0;
    for (const auto& l : proxy->lines()) warnings += l.find("client CA unusable") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
}

// Both leaves come from the same CA and are valid in time, so the serial number in the CRL is the
// only reason for treating them differently.
TEST_F(ClientCertTest, ARevokedLeafIsRefusedAndAnotherPasses) {
    Made revoked = make_cert({.cn = "mallory", .issuer = ca_});
    Made good = make_cert({.cn = "carol", .issuer = ca_});
    const auto crl = pki_->dir() / "client.crl";
    // The list has to exist before the proxy starts, because its path is part of the route's
    // settings.
    write_crl(crl, *ca_, revoked.cert.get());
    testing::TcpUpstream upstream(testing::TcpUpstream::Mode::Manual);
    auto proxy = start(upstream, "required", (pki_->dir() / "client-ca.pem").string(), crl.string());
    auto seen = run_client(proxy->port(), TLS1_3_VERSION, {revoked.cert.get()}, revoked.key.get());
    EXPECT_EQ(seen.alert, SSL_AD_CERTIFICATE_REVOKED) << seen.errors;
    EXPECT_EQ(testing::wait_metric(proxy->metrics_port(), counter("revoked"), 1), 1);
    seen = run_client(proxy->port(), TLS1_3_VERSION, {good.cert.get()}, good.key.get(), false, &upstream);
    EXPECT_TRUE(seen.echoed) << seen.errors << proxy->output();
}

TEST_F(ClientCertTest, AnUnusableCaFileAtStartUpNamesTheRouteAndTheFile) {
    const auto bad = pki_->dir() / "not-a-ca.pem";
    std::ofstream(bad) << "hello\n";
    // Route number 3 is used so that the message has to carry the real number and not merely the
    // first one. The process must end by itself, so the upstream address is never needed.
    auto result = testing::ProxyProcess::run_to_exit({{"ROUTE_3_SNI", "localhost"},
                                                      {"ROUTE_3_UPSTREAM", "127.0.0.1:9"},
                                                      {"ROUTE_3_CERT", *served_chain_},
                                                      {"ROUTE_3_SIGNER", signer_->address()},
                                                      {"ROUTE_3_CLIENT_CA", bad.string()}});
    EXPECT_EQ(result.status.code, 1);
    EXPECT_NE(result.err.find("Error: ROUTE_3"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("client CA file " + bad.string()), std::string::npos) << result.err;
}

}  // namespace
}  // namespace vellumgate
