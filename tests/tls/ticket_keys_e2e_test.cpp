// Session tickets sealed with shared key files, through the real binary: a
// session begun on one process resumes on another given the same files,
// with no request to the signer; keys rotate by re-reading the files; bad
// files end start-up, or are logged and ignored at a re-read.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "e2e_support.hpp"
#include "remote_key/config.hpp"
#include "support/rsp_peer.hpp"
#include "support/test_pki.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::KeyType;
using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

struct Visit {
    bool ok = false;
    bool resumed = false;
    std::string error;
    SessionPtr session{nullptr, SSL_SESSION_free};
};

// One connection offering `offer` (may be null): handshake, a round trip
// through the echo upstream (which also brings the TLS 1.3 tickets in), and
// the session to offer next time.
Visit visit(std::uint16_t port, int version, SSL_SESSION* offer) {
    Visit out;
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    int fd = testing::connect_client(port);
    if (fd < 0) {
        out.error = "connect failed";
        return out;
    }
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    if (offer) SSL_set_session(ssl.get(), offer);
    if (SSL_connect(ssl.get()) != 1) {
        out.error = drain_openssl_errors();
        ::close(fd);
        return out;
    }
    SSL_write(ssl.get(), "ping", 4);
    std::string reply;
    char buf[256];
    for (int i = 0; i < 100 && reply.size() < 9; ++i) {
        int n = SSL_read(ssl.get(), buf, sizeof(buf));
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    out.ok = reply == "echo:ping";
    if (!out.ok) out.error = "reply '" + reply + "'";
    out.resumed = SSL_session_reused(ssl.get()) == 1;
    out.session.reset(SSL_get1_session(ssl.get()));
    SSL_shutdown(ssl.get());
    ::close(fd);
    return out;
}

std::string random_key_file(const std::filesystem::path& path, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    RAND_bytes(bytes.data(), static_cast<int>(size));
    // Written aside and renamed, as an operator rotates keys: a re-read never
    // sees half a file.
    const auto tmp = path.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(size));
    std::filesystem::rename(tmp, path);
    return path.string();
}

class TicketKeys : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vg-tickets-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::unique_ptr<testing::ProxyProcess> proxy(std::optional<std::string> key_files,
                                                 std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env = {
            {"ROUTE_0_SNI", "localhost"},      {"ROUTE_0_UPSTREAM", upstream_.address()},
            {"ROUTE_0_CERT", cert_.chain_pem.string()}, {"ROUTE_0_SIGNER", format_endpoint(signer_.endpoint())}};
        if (key_files) env["TLS_TICKET_KEY_FILE"] = *key_files;
        for (auto& [k, v] : extra) env[k] = v;
        return testing::start_proxy(env);
    }
    std::size_t signed_so_far() const { return signer_.seen().size(); }

    std::filesystem::path dir_;
    testing::TcpUpstream upstream_;
    testing::IssuedCert cert_ = testing::shared_pki().issue({.key = KeyType::EcdsaP256});
    testing::UdpSigner signer_{cert_.private_key()};
};

TEST_F(TicketKeys, ASessionResumesOnAnotherProcessWithTheSameFileWithoutASignature) {
    const std::string long_key = random_key_file(dir_ / "long.key", 80);
    const std::string short_key = random_key_file(dir_ / "short.key", 48);
    auto first = proxy(long_key + "," + short_key);
    auto second = proxy(short_key + " , " + long_key);  // seals with the other key, opens both
    auto stranger = proxy(random_key_file(dir_ / "other.key", 80));
    auto unshared = proxy(std::nullopt);
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        const std::size_t before = signed_so_far();
        Visit full = visit(first->port(), version, nullptr);
        ASSERT_TRUE(full.ok) << full.error << first->out();
        EXPECT_FALSE(full.resumed);
        EXPECT_EQ(signed_so_far(), before + 1);

        // The second process opens the first's ticket: no datagram to the
        // signer. Its own ticket (sealed with the 48-byte key) resumes on
        // the first process in turn.
        Visit there = visit(second->port(), version, full.session.get());
        ASSERT_TRUE(there.ok) << there.error;
        EXPECT_TRUE(there.resumed);
        EXPECT_EQ(signed_so_far(), before + 1);
        Visit back = visit(first->port(), version, there.session.get());
        ASSERT_TRUE(back.ok) << back.error;
        EXPECT_TRUE(back.resumed);
        EXPECT_EQ(signed_so_far(), before + 1);

        // A process with other keys, or none, does a full handshake.
        for (auto* other : {stranger.get(), unshared.get()}) {
            Visit fallback = visit(other->port(), version, full.session.get());
            ASSERT_TRUE(fallback.ok) << fallback.error;
            EXPECT_FALSE(fallback.resumed);
        }
        EXPECT_EQ(signed_so_far(), before + 3);
    }
    auto doc = testing::scrape(second->metrics_port());
    EXPECT_EQ(testing::metric(doc, "vellumgate_route_resumed_handshakes_total"), 2) << doc;
    EXPECT_EQ(testing::metric(doc, "vellumgate_sign_requests_total"), 0) << doc;
    EXPECT_EQ(testing::metric(testing::scrape(first->metrics_port()), "vellumgate_route_resumed_handshakes_total"), 2);
    // Unset, the family is not there.
    EXPECT_EQ(testing::scrape(unshared->metrics_port()).find("resumed"), std::string::npos);
}

TEST_F(TicketKeys, KeysRotateByReReadingTheFilesAndBadFilesAreKeptOut) {
    const auto current = dir_ / "ticket.current";
    const auto next = dir_ / "ticket.next";
    random_key_file(current, 80);
    random_key_file(next, 80);
    const auto saved = dir_ / "first.key";
    std::filesystem::copy_file(current, saved);
    auto p = proxy(current.string() + "," + next.string(), {{"CERT_REFRESH_SECS", "1"}});
    std::size_t from = p->line_count();
    Visit first_key = visit(p->port(), TLS1_3_VERSION, nullptr);
    ASSERT_TRUE(first_key.ok) << first_key.error;

    // A file of the wrong size: the keys in service stay, one WARN.
    std::ofstream(current, std::ios::binary | std::ios::trunc) << "short";
    ASSERT_TRUE(p->wait_for_next_line("TLS ticket keys kept: TLS_TICKET_KEY_FILE: " + current.string() +
                                          " holds 5 bytes; a ticket key file holds 80 (or 48)",
                                      10s, from))
        << p->out();
    EXPECT_TRUE(visit(p->port(), TLS1_3_VERSION, first_key.session.get()).resumed);

    // Promotion: the second key seals, the first only opens. Its tickets
    // still resume, and the session comes back with a ticket of the new key.
    std::filesystem::rename(next, current);
    std::filesystem::copy_file(saved, dir_ / "next.tmp");
    std::filesystem::rename(dir_ / "next.tmp", next);
    ASSERT_TRUE(p->wait_for_next_line("TLS ticket keys reloaded keys=2", 10s, from)) << p->out();
    const std::size_t before = signed_so_far();
    Visit promoted = visit(p->port(), TLS1_3_VERSION, first_key.session.get());
    ASSERT_TRUE(promoted.ok) << promoted.error;
    EXPECT_TRUE(promoted.resumed);

    // The first key dropped: its tickets get a full handshake, the new
    // key's still resume.
    random_key_file(next, 80);
    ASSERT_TRUE(p->wait_for_next_line("TLS ticket keys reloaded keys=2", 10s, from)) << p->out();
    Visit dropped = visit(p->port(), TLS1_3_VERSION, first_key.session.get());
    ASSERT_TRUE(dropped.ok) << dropped.error;
    EXPECT_FALSE(dropped.resumed);
    EXPECT_TRUE(visit(p->port(), TLS1_3_VERSION, promoted.session.get()).resumed);
    EXPECT_EQ(signed_so_far(), before + 1);

    std::size_t warnings = 0;
    for (const auto& line : p->lines()) warnings += line.find("TLS ticket keys kept") != std::string::npos;
    EXPECT_EQ(warnings, 1u) << p->out();
}

TEST_F(TicketKeys, UnusableFilesEndStartup) {
    const std::string good = random_key_file(dir_ / "good.key", 80);
    std::ofstream(dir_ / "odd.key", std::ios::binary) << std::string(81, 'k');
    const struct {
        std::string value;
        std::string report;
    } cases[] = {
        {good + "," + (dir_ / "odd.key").string(),
         "Error: TLS_TICKET_KEY_FILE: " + (dir_ / "odd.key").string() +
             " holds 81 or more bytes; a ticket key file holds 80 (or 48)\n"},
        {(dir_ / "absent.key").string(),
         "Error: TLS_TICKET_KEY_FILE: read " + (dir_ / "absent.key").string() +
             "\n\nCaused by:\n    No such file or directory\n"},
        {good + ",", "Error: TLS_TICKET_KEY_FILE has an empty path in '" + good + ",'\n"},
    };
    for (const auto& c : cases) {
        auto r = testing::ProxyProcess::run_to_exit({{"ROUTE_0_SNI", "localhost"},
                                                     {"ROUTE_0_UPSTREAM", upstream_.address()},
                                                     {"ROUTE_0_CERT", cert_.chain_pem.string()},
                                                     {"ROUTE_0_SIGNER", format_endpoint(signer_.endpoint())},
                                                     {"TLS_TICKET_KEY_FILE", c.value}});
        EXPECT_EQ(r.status.code, 1) << c.value;
        EXPECT_EQ(r.err, c.report);
    }
}

}  // namespace
}  // namespace vellumgate
