// Certificate queries against an in-test signer, and the proof-of-work solver.
#include "certs/query.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>

#include "common/log.hpp"
#include "support/rsp_peer.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::from_hex;
using testing::reply_to;
using testing::RspPeer;
using History = std::vector<rsp::Bytes>;

constexpr std::uint8_t CERT_REPLY = rsp::flag::RESPONSE | rsp::flag::CERT;
constexpr std::uint8_t ERROR_REPLY = rsp::flag::RESPONSE | rsp::flag::ERROR;

// Leaf first; the tests expect the decoded chain in this same order.
const std::vector<rsp::Bytes> CHAIN = {bytes_of("leaf-der"), bytes_of("intermediate-der")};

// std::get throws if the encoder returned an error instead of bytes, so a bad fixture fails at
// once.
rsp::Bytes chain_payload() { return std::get<rsp::Bytes>(rsp::encode_chain_payload(CHAIN)); }

rsp::RspMessage decoded(const rsp::Bytes& datagram) { return std::get<rsp::RspMessage>(rsp::decode_message(datagram)); }

class QueryTest : public ::testing::Test {
protected:
    // Debug level is needed for the log line that the proof-of-work test looks for.
    void SetUp() override {
        log::Filter filter;
        ASSERT_TRUE(log::Filter::parse("debug", filter));
        log::init(filter, false);
    }
    // With no retries a query makes a single attempt of 100 ms. That keeps the silent-signer cases
    // short and makes the number of datagrams exact.
    static RemoteKeyConfig config(asio::ip::udp::endpoint signer) {
        RemoteKeyConfig cfg;
        cfg.signer_addr = signer;
        cfg.timeout = 100ms;
        cfg.retries = 0;
        cfg.token = bytes_of("tok");
        return cfg;
    }
};

TEST_F(QueryTest, PlainQueryReturnsTheChainAndTheRepliedId) {
    // The script gets the datagrams received so far, newest last, and returns what to send back.
    // The reply is built from the query it answers.
    RspPeer peer([](const History& h) { return History{reply_to(h.back(), CERT_REPLY, chain_payload(), 0xABC)}; });
    auto cfg = config(peer.endpoint());
    cfg.certificate_id = 5;  // the reply's id wins whatever the request carried
    auto r = query_certificate(cfg, "a.example");
    ASSERT_TRUE(r.ok()) << r.error().alternate();
    EXPECT_EQ(r->certificate_id, 0xABCu);
    EXPECT_EQ(r->chain, CHAIN);

    auto sent = peer.received();
    ASSERT_EQ(sent.size(), 1u);
    auto q = decoded(sent[0]);
    EXPECT_EQ(q.flags, rsp::flag::CERT);
    EXPECT_EQ(q.algorithm, 0);
    EXPECT_EQ(q.certificate_id, 5u);
    EXPECT_EQ(q.token, bytes_of("tok"));
    EXPECT_EQ(q.payload, bytes_of("a.example"));
}

TEST_F(QueryTest, EmptyHostName) {
    // With a certificate id: sent with an empty payload.
    RspPeer peer([](const History& h) { return History{reply_to(h.back(), CERT_REPLY, chain_payload(), 9)}; });
    auto cfg = config(peer.endpoint());
    cfg.certificate_id = 0x77;
    auto r = query_certificate(cfg, "");
    ASSERT_TRUE(r.ok()) << r.error().alternate();
    auto q = decoded(peer.received().at(0));
    EXPECT_TRUE(q.payload.empty());
    EXPECT_EQ(q.certificate_id, 0x77u);

    // Without one: refused, and nothing leaves the host. A socket nobody
    // reads would hold the datagram (loopback delivery happens inside send).
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bound to port 0; getsockname then writes the real port back into sink, and the query is
    // aimed there.
    asio::ip::udp::endpoint sink(asio::ip::make_address("127.0.0.1"), 0);
    ASSERT_EQ(::bind(fd, sink.data(), static_cast<socklen_t>(sink.size())), 0);
    socklen_t len = static_cast<socklen_t>(sink.capacity());
    ::getsockname(fd, sink.data(), &len);
    auto refused = query_certificate(config(sink), "");
    char byte;
    // With MSG_DONTWAIT an empty queue makes recv fail at once, so a negative result means that no
    // datagram came. This is read before the ASSERT below, which could leave the function with the
    // socket still open.
    bool nothing_sent = ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0;
    ::close(fd);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().alternate(), "certificate query needs a host name or a certificate id");
    EXPECT_TRUE(nothing_sent);
}

struct PowCase {
    std::uint8_t difficulty;
    rsp::Bytes challenge;
    // One length byte, the challenge, the nonce as eight big-endian bytes, then the host name. In
    // the first case 03 and 616263 are "abc", the nonce 0x11 is 17, the value that SolvePow
    // expects for 8 bits, and the rest spells h.example.
    rsp::Bytes expected_answer;  // the second query's payload
};

TEST_F(QueryTest, SolvesTheProofOfWorkAndAsksAgain) {
    const PowCase cases[] = {
        {8, bytes_of("abc"), from_hex("03 616263 0000000000000011 682e6578616d706c65")},
        {0, {}, from_hex("00 0000000000000000 682e6578616d706c65")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "difficulty " << int(c.difficulty));
        RspPeer peer([&](const History& h) {
            // The first query is met with a challenge, later ones with the chain, so success needs
            // exactly one more round.
            if (h.size() == 1)
                return History{reply_to(h.back(), ERROR_REPLY, rsp::encode_pow_challenge(c.difficulty, c.challenge))};
            return History{reply_to(h.back(), CERT_REPLY, chain_payload(), 0x42)};
        });
        ::testing::internal::CaptureStdout();
        auto r = query_certificate(config(peer.endpoint()), "h.example");
        std::string logged = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r.ok()) << r.error().alternate();
        EXPECT_EQ(r->certificate_id, 0x42u);
        EXPECT_EQ(r->chain, CHAIN);
        EXPECT_NE(logged.find(fmt::format("DEBUG vellumgate::certs: solving certificate-query proof-of-work bits={}",
                                          c.difficulty)),
                  std::string::npos)
            << logged;

        auto sent = peer.received();
        // Checked before sent[1] is used.
        ASSERT_EQ(sent.size(), 2u);
        auto first = decoded(sent[0]);
        auto second = decoded(sent[1]);
        // The second query is still a certificate query; POW is added to CERT and does not replace
        // it.
        EXPECT_EQ(second.flags, rsp::flag::CERT | rsp::flag::POW);
        EXPECT_EQ(second.algorithm, 0);
        EXPECT_EQ(second.token, bytes_of("tok"));
        EXPECT_EQ(second.payload, c.expected_answer);
        EXPECT_NE(second.request_id, first.request_id) << "a new exchange draws a new id";
    }
}

struct FailureCase {
    const char* name;
    std::function<History(const History&)> script;
    std::string expected;       // the error chain; "{}" stands for the signer address
    std::size_t datagrams;      // queries the signer saw
};

TEST_F(QueryTest, FailuresCarryTheirTexts) {
    auto error = [](std::uint16_t status, std::string_view text) { return rsp::encode_error_payload(status, text); };
    // Makes a script that demands an easy one-bit proof first and hands the next query to second.
    // The inner lambda copies second, because the parameter is gone by the time the peer runs the
    // script.
    auto pow_then = [](std::function<rsp::Bytes(const rsp::Bytes&)> second) {
        return [second](const History& h) {
            if (h.size() == 1) return History{reply_to(h.back(), ERROR_REPLY, rsp::encode_pow_challenge(1, {}))};
            return History{second(h.back())};
        };
    };
    // An error payload starts with a two-byte status. A lone 07 is too short for one and is
    // reported as UNKNOWN_ERROR with empty text, whereas 00 07 08 is status 7, POW_REQUIRED, with
    // too little left for a challenge. In the truncated chain 01 announces one certificate and
    // 0003 its three bytes, but only two follow.
    const FailureCase cases[] = {
        {"error status",
         [&](const History& h) { return History{reply_to(h.back(), ERROR_REPLY, error(3, "bad token"))}; },
         "signer replied UNAUTHORIZED: bad token", 1},
        {"unknown status code",
         [&](const History& h) { return History{reply_to(h.back(), ERROR_REPLY, error(42, "what"))}; },
         "signer replied UNKNOWN_ERROR: what", 1},
        {"one-byte error payload",
         [&](const History& h) { return History{reply_to(h.back(), ERROR_REPLY, from_hex("07"))}; },
         "signer replied UNKNOWN_ERROR: ", 1},
        {"3-byte POW_REQUIRED",
         [&](const History& h) { return History{reply_to(h.back(), ERROR_REPLY, from_hex("00 07 08"))}; },
         "parse POW_REQUIRED challenge", 1},
        {"difficulty over the limit",
         [&](const History& h) {
             // 33 is the first value over the limit, and the single expected datagram shows that
             // no proof is sent for it.
             return History{reply_to(h.back(), ERROR_REPLY, rsp::encode_pow_challenge(33, bytes_of("c")))};
         },
         "proof-of-work difficulty 33 exceeds the limit of 32 bits", 1},
        {"POW_REQUIRED again after the proof",
         pow_then([&](const rsp::Bytes& req) { return reply_to(req, ERROR_REPLY, error(7, "again")); }),
         "signer replied POW_REQUIRED after proof-of-work: again", 2},
        {"error status after the proof",
         pow_then([&](const rsp::Bytes& req) { return reply_to(req, ERROR_REPLY, error(1, "no such name")); }),
         "signer replied UNKNOWN_CERT after proof-of-work: no such name", 2},
        {"missing CERT flag with a valid chain",
         [&](const History& h) { return History{reply_to(h.back(), rsp::flag::RESPONSE, chain_payload())}; },
         "signer response is missing the CERT flag", 1},
        {"missing CERT flag after the proof",
         pow_then([&](const rsp::Bytes& req) { return reply_to(req, rsp::flag::RESPONSE, chain_payload()); }),
         "signer response is missing the CERT flag", 2},
        {"chain with no certificate",
         [&](const History& h) { return History{reply_to(h.back(), CERT_REPLY, from_hex("00"))}; },
         "decode certificate chain payload: length mismatch: header implies 1 bytes, got 1", 1},
        {"truncated chain",
         [&](const History& h) { return History{reply_to(h.back(), CERT_REPLY, from_hex("01 0003 aabb"))}; },
         "decode certificate chain payload: datagram too short: 5 bytes", 1},
        {"silent signer", [](const History&) { return History{}; },
         "certificate query for 'a.example': no response from signer {} after 1 attempt(s) of 100ms", 1},
        {"silent after the proof", pow_then([](const rsp::Bytes& req) { return req; /* an echo is no reply */ }),
         "certificate query for 'a.example': no response from signer {} after 1 attempt(s) of 100ms", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case, so its history starts empty and the first query is again
        // number one.
        RspPeer peer(c.script);
        auto r = query_certificate(config(peer.endpoint()), "a.example");
        ASSERT_FALSE(r.ok());
        // The pattern is known only at run time, hence fmt::runtime. Texts without {} simply
        // ignore the address.
        EXPECT_EQ(r.error().alternate(), fmt::format(fmt::runtime(c.expected), format_endpoint(peer.endpoint())));
        // Waits for the expected queries first, as the peer may record them a little later than
        // the client returns; the exact count then rules out extra ones.
        EXPECT_TRUE(peer.wait_for(c.datagrams));
        EXPECT_EQ(peer.received().size(), c.datagrams) << "never a third query";
    }
}

// The exact nonce is compared, not just its validity, so another nonce that also solves the
// challenge would fail here.
TEST(SolvePow, WorkedValuesAndLimit) {
    struct Case {
        rsp::Bytes challenge;
        std::uint8_t difficulty;
        std::optional<std::uint64_t> nonce;  // nothing: refused
    };
    // Difficulty 0 asks for no bits, so nonce 0 is the answer for every challenge tried, even the
    // empty one. 255 bytes is the longest challenge that a one-byte length can describe.
    const Case cases[] = {
        {bytes_of("abc"), 8, 17},     {bytes_of("abc"), 12, 12088}, {bytes_of("abc"), 0, 0},
        {rsp::Bytes(255, 0xFF), 0, 0}, {{}, 0, 0},                   {bytes_of("abc"), 33, std::nullopt},
        {{}, 255, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "difficulty " << int(c.difficulty));
        auto r = solve_pow(c.challenge, c.difficulty);
        // Tests whether a nonce is expected, not its value: an expected nonce of 0 still takes
        // this branch.
        if (c.nonce) {
            ASSERT_TRUE(r.ok()) << r.error().alternate();
            EXPECT_EQ(*r, *c.nonce);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().alternate(),
                      fmt::format("proof-of-work difficulty {} exceeds the limit of 32 bits", int(c.difficulty)));
        }
    }
}

}  // namespace
}  // namespace vellumgate
