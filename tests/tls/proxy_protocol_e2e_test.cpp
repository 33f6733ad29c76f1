// A terminate route that sends a version 2 PROXY protocol header to its
// upstream: the real binary, the reference signer, an OpenSSL client, and
// the header's bytes written out by hand here.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>

#include "e2e_support.hpp"
#include "support/loopback.hpp"
#include "support/signer_process.hpp"
#include "support/tcp_upstream.hpp"
#include "support/test_pki.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Checks, byte for byte, what an upstream receives from a proxy route that terminates TLS and
// announces the client with a version 2 PROXY header. The helpers append big-endian lengths and
// text to a byte vector, and expected_v2 assembles the whole header from them. The test makes one
// connection per TLS version through the same proxy, takes the ports, version and cipher from the
// live client, and compares the upstream's first bytes with the header followed by the client's
// data.
void put16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void put_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// What an upstream behind a TLS-terminating balancer expects: addresses,
// the server name as an authority TLV, the TLS version and cipher in the SSL
// TLV (client flag SSL, verify non-zero: no client certificate).
Bytes expected_v2(std::uint16_t client_port, std::uint16_t proxy_port, const std::string& sni,
                  const std::string& version, const std::string& cipher) {
    // Source address, then destination address, both loopback; with the two ports below they make
    // a 12-byte address block.
    Bytes body = {127, 0, 0, 1, 127, 0, 0, 1};
    put16(body, client_port);
    put16(body, proxy_port);
    body.push_back(0x02);
    put16(body, sni.size());
    put_text(body, sni);
    // One byte of client flags and a 32-bit big-endian verify result come before the nested TLVs.
    Bytes ssl = {0x01, 0, 0, 0, 1};
    ssl.push_back(0x21);
    // For "TLSv1.3" the nested TLV is 21 00 07 and then the seven characters.
    put16(ssl, version.size());
    put_text(ssl, version);
    ssl.push_back(0x23);
    put16(ssl, cipher.size());
    put_text(ssl, cipher);
    body.push_back(0x20);
    // The outer length covers the five fixed bytes and both nested TLVs, so ssl has to be complete
    // by now.
    put16(body, ssl.size());
    body.insert(body.end(), ssl.begin(), ssl.end());

    Bytes header;
    // The explicit length 12 is needed because the signature contains a NUL; without it the string
    // would end after four bytes.
    put_text(header, std::string("\r\n\r\n\0\r\nQUIT\n", 12));
    header.push_back(0x21);  // version 2, PROXY
    header.push_back(0x11);  // TCP over IPv4
    // Counts only the bytes after the 16-byte fixed part, not the signature or this field.
    put16(header, body.size());
    header.insert(header.end(), body.begin(), body.end());
    return header;
}

TEST(ProxyProtocolEndToEnd, TerminateRouteSendsTlsFactsInVersion2Header) {
    testing::TestPki pki;
    auto cert = pki.issue({.key = testing::KeyType::EcdsaP256});
    auto signer = testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(), "--key",
                                                 cert.key_pem.string(), "--token", "s3cret"});
    testing::TcpUpstream upstream(testing::TcpUpstream::Mode::Manual);
    auto proxy = testing::start_proxy({{"ROUTE_0_SNI", "localhost"},
                                       {"ROUTE_0_UPSTREAM", upstream.address()},
                                       {"ROUTE_0_CERT", cert.chain_pem.string()},
                                       {"ROUTE_0_SIGNER", signer->address()},
                                       {"ROUTE_0_SIGNER_TOKEN", "s3cret"},
                                       {"ROUTE_0_PROXY_PROTOCOL", "v2"}});

    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        const int fd = testing::connect_client(proxy->port());
        ASSERT_GE(fd, 0);
        // The client's own port is the source port the proxy sees, so it must appear in the
        // header.
        const std::uint16_t client_port = testing::local_port(fd);
        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        // Equal minimum and maximum pin the handshake to this one version.
        SSL_CTX_set_min_proto_version(ctx.get(), version);
        SSL_CTX_set_max_proto_version(ctx.get(), version);
        SslPtr ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        SSL_set_tlsext_host_name(ssl.get(), "localhost");
        ASSERT_EQ(SSL_connect(ssl.get()), 1) << drain_openssl_errors() << proxy->out();
        ASSERT_EQ(SSL_write(ssl.get(), "ping", 4), 4);

        testing::Fd server = upstream.accept(testing::Clock::now() + testing::kWait);
        ASSERT_TRUE(server);
        // The cipher is negotiated, so it is read from the client's session after the handshake
        // instead of being fixed here.
        const Bytes header =
            expected_v2(client_port, proxy->port(), "localhost", SSL_get_version(ssl.get()), SSL_get_cipher_name(ssl.get()));
        Bytes want = header;
        put_text(want, "ping");
        // Comparing header and payload as one run shows that the header comes first and nothing
        // sits between it and "ping".
        EXPECT_EQ(testing::read_some_bytes(server.get(), want.size(), testing::Clock::now() + testing::kWait).bytes, want);

        testing::send_all(server.get(), "pong");
        char reply[4] = {};
        EXPECT_EQ(SSL_read(ssl.get(), reply, sizeof reply), 4);
        EXPECT_EQ(std::string(reply, 4), "pong");
        // SSL_set_fd leaves the descriptor with the caller, so it is closed by hand after the
        // shutdown.
        SSL_shutdown(ssl.get());
        ::close(fd);
    }
}

}  // namespace
}  // namespace vellumgate
