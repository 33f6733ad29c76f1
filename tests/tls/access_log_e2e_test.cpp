// The access log through the real binary: one record per connection, read
// back from the proxy's output. A table of endings in JSON (parsed with the
// strict reader), the text form with a PROXY protocol header, a hostile
// server name and an idle close, the sampling, and nothing at all without
// ACCESS_LOG.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "../common/strict_json.hpp"
#include "common/net.hpp"
#include "e2e_support.hpp"
#include "support/loopback.hpp"
#include "support/signer_process.hpp"
#include "support/test_pki.hpp"
#include "support/tls_bytes.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::Fd;
using JsonValue = testing::json::Value;

// The client's local address is the peer the proxy sees, which makes it the key for finding a
// connection's record. Call it while the socket is still open.
std::string peer_of(const Fd& fd) { return "127.0.0.1:" + std::to_string(testing::local_port(fd.get())); }

// The access record of the connection from `peer`, parsed; fails the test
// when there is none or it is not one valid JSON object.
std::optional<JsonValue> json_record(testing::ProxyProcess& proxy, const std::string& peer) {
    // The closing quote belongs to the pattern: without it, port 4100 would also match a record
    // for port 41000. The wait is needed because a record appears only once its connection has
    // ended.
    auto line = proxy.wait_for_line("\"peer\":\"" + peer + "\"", 15s);
    if (!line) {
        ADD_FAILURE() << "no access record for " << peer << "\n" << proxy.out();
        return std::nullopt;
    }
    std::string error;
    auto value = testing::json::parse(*line, &error);
    EXPECT_TRUE(value) << error << "\n" << *line;
    return value;
}

// A field that is not there reads as the same marker the expectation tables use, so one string
// comparison covers both a required value and a required absence. Numbers and booleans are
// compared by their text as well.
std::string text_of(const JsonValue& record, std::string_view key) {
    const JsonValue* v = record.find(key);
    return v ? v->text : std::string("<absent>");
}

// A TLS client of the terminate route: sends "ping", reads "echo:ping",
// closes with close_notify both ways. Resumes `resume` when given; returns
// the session to resume later.
SSL_SESSION* tls_ping(std::uint16_t port, SSL_SESSION* resume, std::string& peer) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    Fd fd(testing::connect_client(port));
    // Set before the handshake, so the caller can look up the record even when a later step fails
    // and nullptr is returned.
    peer = peer_of(fd);
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd.get());
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    // OpenSSL takes its own reference here; the caller still owns resume and frees it.
    if (resume) SSL_set_session(ssl.get(), resume);
    if (SSL_connect(ssl.get()) != 1) return nullptr;
    SSL_write(ssl.get(), "ping", 4);
    char buf[64];
    // The nine bytes of echo:ping may arrive in more than one read.
    for (int got = 0; got < 9;) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) return nullptr;
        got += n;
    }
    // Taken after the echo was read, because TLS 1.3 session tickets arrive after the handshake
    // and are processed inside SSL_read. The call adds a reference, which the caller must release
    // with SSL_SESSION_free.
    SSL_SESSION* session = SSL_get1_session(ssl.get());
    SSL_shutdown(ssl.get());
    // Reads on until the proxy's own close_notify. Closing the socket with data still unread could
    // send a reset, and the record would then not have to say closed.
    while (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
    }
    return session;
}

// Each table entry drives one connection and returns its peer address; the loop then finds the
// record by that address and compares its fields. Two connections stay outside the table because
// their endings depend on time: one stalls in its handshake while the table runs, the other is
// held open until the proxy shuts down.
TEST(AccessLogEndToEnd, EachEndingHasItsWordAndFields) {
    // Three kinds of upstream: one that answers with an echo: prefix, one whose connections the
    // test accepts itself so that it can reset them, and a port where nobody listens.
    testing::TcpUpstream echo;
    testing::TcpUpstream manual(testing::TcpUpstream::Mode::Manual);
    const std::uint16_t dead = testing::closed_port();
    auto cert = testing::shared_pki().issue({.key = testing::KeyType::EcdsaP256});
    auto signer = testing::SignerProcess::start({"--listen", "127.0.0.1:0", "--cert", cert.chain_pem.string(), "--key",
                                                 cert.key_pem.string(), "--token", "t"});
    // Route 0 sets no mode, and the table expects terminate for it. The two-second handshake
    // timeout ends the stalled client and the one-second grace cuts the held connection, both well
    // within the 15-second waits.
    auto proxy = testing::start_proxy({{"ACCESS_LOG", "json"},
                                       {"ROUTE_0_SNI", "localhost"},
                                       {"ROUTE_0_UPSTREAM", echo.address()},
                                       {"ROUTE_0_CERT", cert.chain_pem.string()},
                                       {"ROUTE_0_SIGNER", signer->address()},
                                       {"ROUTE_0_SIGNER_TOKEN", "t"},
                                       {"ROUTE_1_SNI", "pass.test"},
                                       {"ROUTE_1_MODE", "passthrough"},
                                       {"ROUTE_1_UPSTREAM", manual.address()},
                                       {"ROUTE_2_SNI", "dead.test"},
                                       {"ROUTE_2_MODE", "passthrough"},
                                       {"ROUTE_2_UPSTREAM", "127.0.0.1:" + std::to_string(dead)},
                                       {"SIGNER_TIMEOUT_MS", "1000"},
                                       {"SIGNER_RETRIES", "0"},
                                       {"TLS_HANDSHAKE_TIMEOUT_SECS", "2"},
                                       {"SHUTDOWN_GRACE_SECS", "1"}});
    const std::uint16_t port = proxy->port();

    // Started first: its deadline runs out while the other cases run.
    Fd stalled = testing::connect_loopback(port);
    const std::string stalled_peer = peer_of(stalled);
    // A complete ClientHello and then silence. The proxy gets far enough to sign its answer, but
    // the client's part of the handshake does not follow, so the deadline ends the connection.
    testing::send_all(stalled.get(), testing::openssl_client_hello({.server_name = "localhost"}));

    // 104 bytes long: a 95-byte body, 4 bytes of handshake header and 5 of record header. The
    // passthrough cases compare bytes_in with this size.
    const testing::Bytes pass_hello = testing::hello_with_name("pass.test");
    // Fits the 16-bit length fields of the server_name extension but not a single TLS record,
    // hence the fragmenting in its case below.
    const std::string huge_name(60000, 'a');
    // Holds a quote, a backslash, a newline, a terminal escape sequence and U+2028, a Unicode line
    // separator. The parsed record must give back exactly these bytes.
    const std::string hostile_name = "evil\"\\\n\x1b[31m\xe2\x80\xa8.test";
    // Carries the session from the first case to the second, so those two must keep their order.
    SSL_SESSION* session = nullptr;

    struct Expect {
        std::string end;
        std::map<std::string, std::string> fields;  // "<absent>": must not be there
    };
    struct Case {
        const char* label;
        // Drives one connection; returns the peer its record names.
        std::function<std::string()> run;
        Expect expect;
    };
    const std::string echo_addr = echo.address();
    const Case cases[] = {
        {"terminated, closed cleanly",
         [&] {
             // The expected 4 and 9 are the plaintext lengths of ping and echo:ping; TLS framing
             // is not counted.
             std::string peer;
             session = tls_ping(port, nullptr, peer);
             EXPECT_TRUE(session);
             return peer;
         },
         {"closed",
          {{"sni", "localhost"}, {"route", "0"}, {"mode", "terminate"}, {"upstream", echo_addr},
           {"tls_version", "TLSv1.3"}, {"resumed", "false"}, {"bytes_in", "4"}, {"bytes_out", "9"}}}},
        {"terminated, resumed",
         [&] {
             std::string peer;
             // Resuming by session needs no certificate signature, so sign_ms must be absent. Had
             // the first case left no session, this would be a full handshake and the resumed
             // check would fail.
             SSL_SESSION* next = tls_ping(port, session, peer);
             SSL_SESSION_free(next);
             return peer;
         },
         {"closed", {{"mode", "terminate"}, {"resumed", "true"}, {"sign_ms", "<absent>"}, {"bytes_out", "9"}}}},
        {"client refuses the certificate",
         [&] {
             SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
             SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);  // trusts nothing
             Fd fd(testing::connect_client(port));
             SslPtr ssl(SSL_new(ctx.get()));
             SSL_set_fd(ssl.get(), fd.get());
             SSL_set_tlsext_host_name(ssl.get(), "localhost");
             // The leaf is self-signed and this client has no trust anchor, so it gives up after
             // seeing the certificate. The handshake does not complete, which is why no TLS
             // version and no incoming bytes are expected.
             EXPECT_NE(SSL_connect(ssl.get()), 1);
             return peer_of(fd);
         },
         {"handshake_failed", {{"mode", "terminate"}, {"tls_version", "<absent>"}, {"bytes_in", "0"}}}},
        {"client resets while pumped",
         [&] {
             Fd client = testing::connect_loopback(port);
             testing::send_all(client.get(), pass_hello);
             Fd server = manual.accept();
             // Waits until the whole hello has come out at the upstream. Only then is the
             // connection surely being pumped and bytes_in settled at 104; an earlier reset could
             // hit the proxy while it is still connecting.
             EXPECT_EQ(testing::read_some_bytes(server.get(), pass_hello.size(), Clock::now() + 15s).bytes.size(),
                       pass_hello.size());
             // Read before the reset, which closes the socket.
             const std::string peer = peer_of(client);
             testing::reset_close(client);
             return peer;
         },
         {"client_reset",
          {{"sni", "pass.test"}, {"route", "1"}, {"mode", "passthrough"}, {"upstream", manual.address()},
           {"tls_version", "<absent>"}, {"bytes_in", std::to_string(pass_hello.size())}}}},
        {"upstream resets while pumped",
         [&] {
             Fd client = testing::connect_loopback(port);
             testing::send_all(client.get(), pass_hello);
             Fd server = manual.accept();
             EXPECT_EQ(testing::read_some_bytes(server.get(), pass_hello.size(), Clock::now() + 15s).bytes.size(),
                       pass_hello.size());
             // The client stays open meanwhile, so the upstream side is the one that ends the
             // connection.
             testing::reset_close(server);
             testing::read_to_end(client.get(), Clock::now() + 15s);
             return peer_of(client);
         },
         {"upstream_reset", {{"mode", "passthrough"}, {"route", "1"}}}},
        {"upstream refuses",
         [&] {
             Fd client = testing::connect_loopback(port);
             testing::send_all(client.get(), testing::hello_with_name("dead.test"));
             // Returns once the proxy has given up on the upstream. The hello had nowhere to go,
             // so bytes_in stays 0 although the client did send it.
             testing::read_to_end(client.get(), Clock::now() + 15s);
             return peer_of(client);
         },
         {"upstream_unreachable",
          {{"route", "2"}, {"upstream", "127.0.0.1:" + std::to_string(dead)}, {"bytes_in", "0"}}}},
        {"no route for the name",
         [&] {
             Fd client = testing::connect_loopback(port);
             // The name parses but matches no route, and no default upstream is configured: the
             // record has the name, but no route, mode or upstream.
             testing::send_all(client.get(), testing::hello_with_name("nowhere.test"));
             testing::read_to_end(client.get(), Clock::now() + 15s);
             return peer_of(client);
         },
         {"no_route", {{"sni", "nowhere.test"}, {"route", "<absent>"}, {"mode", "<absent>"}, {"upstream", "<absent>"}}}},
        {"not TLS",
         [&] {
             Fd client = testing::connect_loopback(port);
             // The first byte is G (0x47), not 22, the type of a handshake record.
             testing::send_all(client.get(), "GET / HTTP/1.0\r\n\r\n");
             testing::read_to_end(client.get(), Clock::now() + 15s);
             return peer_of(client);
         },
         {"not_tls", {{"sni", "<absent>"}}}},
        {"client leaves during its ClientHello",
         [&] {
             Fd client = testing::connect_loopback(port);
             // Twenty of 104 bytes: both headers and 11 bytes of the body. That ends inside the
             // client random, long before the extensions, so there is no name to log.
             const testing::Bytes half(pass_hello.begin(), pass_hello.begin() + 20);
             testing::send_all(client.get(), half);
             const std::string peer = peer_of(client);
             client.reset();
             return peer;
         },
         {"client_reset", {{"sni", "<absent>"}}}},
        {"hostile server name",
         [&] {
             Fd client = testing::connect_loopback(port);
             // Pairs with the next case: a short name must be logged whole and without the
             // sni_truncated mark, however odd its bytes are.
             testing::send_all(client.get(), testing::hello_with_name(hostile_name));
             testing::read_to_end(client.get(), Clock::now() + 15s);
             return peer_of(client);
         },
         {"no_route", {{"sni", hostile_name}, {"sni_truncated", "<absent>"}}}},
        {"huge server name",
         [&] {
             Fd client = testing::connect_loopback(port);
             // The handshake message is 60090 bytes, sent as three records of 16000 and one of
             // 12090. The proxy has to join them to read the name, of which the record keeps the
             // first 255 bytes.
             testing::send_all(client.get(), testing::fragment(testing::handshake(testing::client_hello_body(
                                                                   testing::extension(0, testing::server_name_data(
                                                                                             {{0, testing::bytes_of(
                                                                                                      huge_name)}})))),
                                                               16000));
             testing::read_to_end(client.get(), Clock::now() + 15s);
             return peer_of(client);
         },
         {"no_route", {{"sni", huge_name.substr(0, 255)}, {"sni_truncated", "true"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string peer = c.run();
        auto record = json_record(*proxy, peer);
        // json_record has already reported the failure, so the remaining cases still run.
        if (!record) continue;
        EXPECT_EQ(text_of(*record, "target"), "vellumgate::access");
        EXPECT_EQ(text_of(*record, "level"), "INFO");
        EXPECT_EQ(text_of(*record, "end"), c.expect.end);
        for (const auto& [key, value] : c.expect.fields) EXPECT_EQ(text_of(*record, key), value) << key;
        EXPECT_NE(record->find("start"), nullptr);
        EXPECT_NE(record->find("duration_ms"), nullptr);
        // Numbers are JSON numbers.
        for (const char* key : {"duration_ms", "bytes_in", "bytes_out"}) {
            // Stops the test here, since the next line dereferences the result.
            ASSERT_NE(record->find(key), nullptr) << key;
            EXPECT_EQ(record->find(key)->kind, JsonValue::Kind::Number) << key;
        }
        // Selects the full handshake, the one closed entry that does not expect sign_ms to be
        // absent. The order of the conditions matters: at() throws for an entry without a mode,
        // such as not_tls, and the first condition keeps those away.
        if (c.expect.end == "closed" && c.expect.fields.at("mode") == "terminate" &&
            !c.expect.fields.contains("sign_ms")) {
            ASSERT_NE(record->find("sign_ms"), nullptr);
            EXPECT_EQ(record->find("sign_ms")->kind, JsonValue::Kind::Number);
            EXPECT_FALSE(text_of(*record, "tls_cipher").empty());
        }
    }
    // Kept until here because the second case resumes it.
    SSL_SESSION_free(session);

    auto stalled_record = json_record(*proxy, stalled_peer);
    ASSERT_TRUE(stalled_record);
    EXPECT_EQ(text_of(*stalled_record, "end"), "handshake_timeout");
    EXPECT_NE(stalled_record->find("sign_ms"), nullptr);  // its signature was done

    // With the log on, this counter must read 0 after all the records above; the last test
    // requires that the name does not show up when the log is off.
    const std::string doc = testing::scrape(proxy->metrics_port());
    EXPECT_EQ(testing::metric(doc, "vellumgate_access_log_dropped_total"), 0) << doc;

    // A connection still open when a drain's grace runs out: cut, and its
    // record is written before the process ends.
    Fd held = testing::connect_loopback(port);
    testing::send_all(held.get(), pass_hello);
    Fd held_server = manual.accept();
    ASSERT_TRUE(held_server);
    // Makes sure the connection is established through to the upstream before the signal. Both
    // sockets stay open in this scope, so neither end closes first and the grace has to run out.
    ASSERT_EQ(testing::read_some_bytes(held_server.get(), pass_hello.size(), Clock::now() + 15s).bytes.size(),
              pass_hello.size());
    const std::string held_peer = peer_of(held);
    auto exit = proxy->stop(SIGQUIT);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    // Searched after the process has exited, so only output written before its end can match.
    auto drained = json_record(*proxy, held_peer);
    ASSERT_TRUE(drained);
    EXPECT_EQ(text_of(*drained, "end"), "drain");
}

// Three connections through one proxy that expects a PROXY header. They check which address is
// logged as the peer, how a hostile name is escaped, and which fields are left out when the header
// is refused.
TEST(AccessLogEndToEnd, TextRecordsBehindAProxyHeaderStayOneLine) {
    testing::TcpUpstream echo;
    auto proxy = testing::start_proxy({{"ACCESS_LOG", "TEXT"},
                                       {"PROXY_ACCEPT_PROXY_PROTOCOL", "1"},
                                       {"PROXY_DEFAULT_UPSTREAM", echo.address()},
                                       {"IDLE_TIMEOUT_SECS", "1"}});
    // Forwarded to the default upstream for a client the header names.
    {
        Fd client = testing::connect_loopback(proxy->port());
        testing::send_all(client.get(), "PROXY TCP4 192.0.2.7 192.0.2.1 5555 443\r\nhello\n");
        // Eleven bytes: the 5 of echo: and the 6 sent.
        EXPECT_EQ(testing::read_some_bytes(client.get(), 11, Clock::now() + 15s).bytes.size(), 11u);
        ::shutdown(client.get(), SHUT_WR);
        testing::read_to_end(client.get(), Clock::now() + 15s);
        auto line = proxy->wait_for_line("peer=192.0.2.7:5555 proxy_peer=", 15s);
        ASSERT_TRUE(line) << proxy->out();
        EXPECT_NE(line->find(" INFO vellumgate::access: connection start="), std::string::npos) << *line;
        // One search across several fields also fixes their order and shows that nothing, such as
        // a server name, stands between them.
        EXPECT_NE(line->find(" proxy_peer=" + peer_of(client) + " mode=default upstream=" + echo.address() +
                             " bytes_in=6 bytes_out=11 end=closed"),
                  std::string::npos)
            << *line;
    }
    // A hostile server name, forwarded, then idle: one line, escaped.
    {
        Fd client = testing::connect_loopback(proxy->port());
        testing::send_all(client.get(), "PROXY TCP4 192.0.2.8 192.0.2.1 6666 443\r\n");
        // No route is configured, so the hello goes to the default upstream with its name still
        // logged. The client then sends nothing more and does not close, leaving the one-second
        // idle timeout to end the connection.
        testing::send_all(client.get(), testing::hello_with_name("evil\"\\\n\x1b[31m.test"));
        auto line = proxy->wait_for_line("peer=192.0.2.8:6666 proxy_peer=", 15s);
        ASSERT_TRUE(line) << proxy->out();
        EXPECT_NE(line->find(" sni=\"evil\\\"\\\\\\n\\u{1b}[31m.test\" mode=default"), std::string::npos) << *line;
        EXPECT_NE(line->find(" end=idle_timeout"), std::string::npos) << *line;
    }
    // No header: refused, the peer as it connected.
    {
        Fd client = testing::connect_loopback(proxy->port());
        testing::send_all(client.get(), "GARBAGE\r\n\r\n");
        testing::read_to_end(client.get(), Clock::now() + 15s);
        // Here bytes_in must directly follow the peer: without a valid header there is no
        // proxy_peer, and no mode or upstream was chosen.
        auto line = proxy->wait_for_line("peer=" + peer_of(client) + " bytes_in=", 15s);
        ASSERT_TRUE(line) << proxy->out();
        EXPECT_NE(line->find(" bytes_in=0 bytes_out=0 end=bad_proxy_header"), std::string::npos) << *line;
    }
}

// One plain connection through the default upstream, echoed and closed.
void echo_once(std::uint16_t port) {
    Fd client = testing::connect_loopback(port);
    testing::send_all(client.get(), "hello\n");  // enough bytes to tell it is not TLS
    // Waits for the full echo, 11 bytes, before the half-close, so the byte counter checked later
    // has a fixed value.
    testing::read_some_bytes(client.get(), 11, Clock::now() + 15s);
    ::shutdown(client.get(), SHUT_WR);
    // Returns only when the proxy side has ended or the deadline passes, so successive calls
    // normally do not overlap.
    testing::read_to_end(client.get(), Clock::now() + 15s);
}

TEST(AccessLogEndToEnd, SampledOneInNAndNothingWhenUnset) {
    testing::TcpUpstream echo;
    {
        auto proxy = testing::start_proxy({{"ACCESS_LOG", "json"}, {"ACCESS_LOG_SAMPLE", "3"},
                                           {"PROXY_DEFAULT_UPSTREAM", echo.address()}});
        // Nine connections at one in three must leave three records.
        for (int i = 0; i < 9; ++i) echo_once(proxy->port());
        std::size_t from = 0;
        for (int i = 0; i < 3; ++i) {
            // Passing from along makes each wait look for a further line instead of finding the
            // first one again.
            ASSERT_TRUE(proxy->wait_for_next_line("\"target\":\"vellumgate::access\"", 15s, from)) << proxy->out();
        }
        // Lets the connections finish before the stop. The count then runs over the complete
        // output, so a fourth record would be noticed, which the waits above could not do.
        ASSERT_EQ(testing::wait_metric(proxy->metrics_port(), "vellumgate_open_connections", 0), 0);
        ASSERT_TRUE(proxy->stop());
        std::size_t records = 0;
        for (const std::string& line : proxy->lines()) records += line.find("vellumgate::access") != std::string::npos;
        EXPECT_EQ(records, 3u) << proxy->out();
    }
    {
        auto proxy = testing::start_proxy({{"PROXY_DEFAULT_UPSTREAM", echo.address()}});
        echo_once(proxy->port());
        // Proves that the connection was really served: 11 bytes went back to the client. Without
        // this, the absence of a record could simply mean that nothing had happened.
        ASSERT_EQ(testing::wait_metric(proxy->metrics_port(), "vellumgate_default_bytes_out_total", 11), 11);
        const std::string doc = testing::scrape(proxy->metrics_port());
        EXPECT_EQ(doc.find("access_log"), std::string::npos) << doc;
        ASSERT_TRUE(proxy->stop());
        // Checked after the stop, when no late record can follow.
        EXPECT_EQ(proxy->out().find("vellumgate::access"), std::string::npos) << proxy->out();
    }
}

}  // namespace
}  // namespace vellumgate
