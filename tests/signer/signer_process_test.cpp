// The signer as a process: command line, tokens, signals, reload, delayed
// replies, IPv6.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "signer_kit.hpp"

namespace vellumgate::testing {
namespace {

using namespace std::chrono_literals;
using rsp::RspStatus;
namespace flag = rsp::flag;

std::uint16_t status_of(const rsp::RspMessage& m) {
    return m.payload.size() >= 2 ? static_cast<std::uint16_t>(m.payload[0] << 8 | m.payload[1]) : 0;
}

std::string all_text(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(SignerProcess, HelpDocumentsEveryOption) {
    auto run = SignerProcess::run_to_exit({"--help"});
    EXPECT_EQ(run.status, 0);
    std::string text = all_text(run.lines);
    EXPECT_NE(text.find("reference RSP signer for development, tests and demonstrations"), std::string::npos);
    for (const char* option : {"--listen", "--cert", "--key", "--token", "--pow-bits", "--delay-ms", "--garbage", "--help",
                               "SIGHUP"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

TEST(SignerProcess, BadCommandLinesAndFilesExitWithStatus1) {
    SignerKit& k = kit();
    const std::string cert = k.p256.chain_pem.string();
    const std::string key = k.p256.key_pem.string();
    const std::string other_key = k.rsa.key_pem.string();
    const std::string missing = (k.pki.dir() / "missing.pem").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;  // part of the report on standard error
    } cases[] = {
        {"no --listen", {"--cert", cert, "--key", key}, "--listen is required"},
        {"no key pair", {"--listen", "127.0.0.1:0"}, "--cert/--key pair"},
        {"--cert without --key", {"--listen", "127.0.0.1:0", "--cert", cert}, "has no --key"},
        {"--key first", {"--listen", "127.0.0.1:0", "--key", key, "--cert", cert}, "no preceding --cert"},
        {"two --cert in a row", {"--listen", "127.0.0.1:0", "--cert", cert, "--cert", cert, "--key", key}, "has no --key"},
        {"--pow-bits 256", {"--listen", "127.0.0.1:0", "--pow-bits", "256", "--cert", cert, "--key", key}, "--pow-bits"},
        {"--delay-ms -1", {"--listen", "127.0.0.1:0", "--delay-ms", "-1", "--cert", cert, "--key", key}, "--delay-ms"},
        {"--delay-percent 0", {"--listen", "127.0.0.1:0", "--delay-percent", "0", "--cert", cert, "--key", key},
         "--delay-percent"},
        {"--garbage zeros", {"--listen", "127.0.0.1:0", "--garbage", "zeros", "--cert", cert, "--key", key},
         "--garbage must be datagram or signature"},
        {"value missing", {"--listen"}, "needs a value"},
        {"unknown option", {"--tokn=secret", "--listen", "127.0.0.1:0"}, "unknown argument '--tokn'"},
        {"key of another certificate", {"--listen", "127.0.0.1:0", "--cert", cert, "--key", other_key}, "does not match"},
        {"missing chain file", {"--listen", "127.0.0.1:0", "--cert", missing, "--key", key}, "missing.pem"},
        {"chain file is a key", {"--listen", "127.0.0.1:0", "--cert", key, "--key", key}, "no certificate in"},
        {"bad listen address", {"--listen", "127.0.0.1", "--cert", cert, "--key", key}, "HOST:PORT"},
        {"port in use", {"--listen", k.signer->address(), "--cert", cert, "--key", key}, "bind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = SignerProcess::run_to_exit(c.args);
        EXPECT_EQ(run.status, 1);
        std::string text = all_text(run.lines);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("signer listening"), std::string::npos);
    }
}

TEST(SignerProcess, StopsWithExitStatus0OnSigintAndSigterm) {
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        auto signer = SignerProcess::start(kit().args({"--listen", "127.0.0.1:0"}));
        std::size_t mark = signer->line_count();
        EXPECT_EQ(signer->stop(signo), 0);
        auto lines = signer->lines();
        bool stopping = false;
        for (std::size_t i = mark; i < lines.size(); ++i) stopping = stopping || lines[i].find("signer stopping") != std::string::npos;
        EXPECT_TRUE(stopping);
    }
}

TEST(SignerProcess, TokensAreCheckedOnEveryRequestKindAndNeverLogged) {
    SignerKit& k = kit();
    auto signer = SignerProcess::start(k.args({"--listen", "127.0.0.1:0", "--token", "alpha-secret", "--token",
                                               "beta-secret"}),
                                       {"VELLUMGATE_LOG=debug"});
    UdpPeer peer(signer->endpoint());
    struct Case {
        const char* token;
        bool accepted;
    } cases[] = {{"alpha-secret", true}, {"beta-secret", true}, {"", false}, {"alpha-secre", false},
                 {"alpha-secretX", false}, {"ALPHA-SECRET", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto sig = peer.ask(0, 1, k.p256.certificate_id, bytes_of(c.token), bytes_of("msg"));
        auto cert = peer.ask(flag::CERT, 0, 0, bytes_of(c.token), bytes_of("rsa.test"));
        ASSERT_TRUE(sig && cert);
        for (const auto* m : {&*sig, &*cert}) {
            if (c.accepted) {
                EXPECT_EQ(m->flags & flag::ERROR, 0);
            } else {
                EXPECT_EQ(m->flags & flag::ERROR, flag::ERROR);
                EXPECT_EQ(status_of(*m), static_cast<std::uint16_t>(RspStatus::Unauthorized));
            }
        }
    }
    signer->stop();
    EXPECT_EQ(all_text(signer->lines()).find("secret"), std::string::npos);
}

TEST(SignerProcess, SighupReloadsChangedFilesAndKeepsTheOldSetOnFailure) {
    TestPki pki;
    IssuedCert before = pki.issue({.key = KeyType::EcdsaP256, .dns_names = {"reload.test"}, .file_stem = "reload"});
    auto signer = SignerProcess::start(
        {"--listen", "127.0.0.1:0", "--cert", before.chain_pem.string(), "--key", before.key_pem.string()});
    UdpPeer peer(signer->endpoint());
    auto query = [&] { return peer.ask(flag::CERT, 0, 0, {}, bytes_of("reload.test")); };
    auto served = query();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->certificate_id, before.certificate_id);

    // A new certificate with a new key of another kind replaces both files.
    IssuedCert after = pki.issue({.key = KeyType::Ed25519, .dns_names = {"reload.test"}, .file_stem = "reload"});
    std::size_t mark = signer->line_count();
    signer->signal(SIGHUP);
    ASSERT_TRUE(signer->wait_for_line("reloaded keys", 10s, mark));
    served = query();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->certificate_id, after.certificate_id);
    auto sig = peer.ask(0, 3, after.certificate_id, {}, bytes_of("msg"));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->flags, flag::RESPONSE);
    auto old = peer.ask(0, 1, before.certificate_id, {}, bytes_of("msg"));
    ASSERT_TRUE(old);
    EXPECT_EQ(status_of(*old), static_cast<std::uint16_t>(RspStatus::UnknownCert));

    // A damaged key file: the reload fails and the signer keeps serving.
    { std::ofstream(after.key_pem, std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nnot base64\n"; }
    mark = signer->line_count();
    signer->signal(SIGHUP);
    auto failed = signer->wait_for_line("reload failed", 10s, mark);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("WARN"), std::string::npos);
    served = query();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->certificate_id, after.certificate_id);
    sig = peer.ask(0, 3, after.certificate_id, {}, bytes_of("msg"));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->flags, flag::RESPONSE);
    EXPECT_EQ(signer->stop(), 0);
}

TEST(SignerProcess, ServesAThousandDelayedRequestsAtOnce) {
    SignerKit& k = kit();
    constexpr auto DELAY = 200ms;
    constexpr int REQUESTS = 1000;
    auto signer = SignerProcess::start(k.args({"--listen", "127.0.0.1:0", "--delay-ms", "200"}));
    UdpPeer peer(signer->endpoint());

    using Clock = std::chrono::steady_clock;
    std::map<std::uint64_t, rsp::Bytes> pending;  // request_id -> datagram
    for (int i = 0; i < REQUESTS; ++i) {
        std::uint64_t id = peer.fresh_id();
        pending[id] = std::get<rsp::Bytes>(rsp::encode_request(0, 1, id, k.p256.certificate_id, {}, bytes_of("m")));
    }
    auto start = Clock::now();
    for (const auto& [id, d] : pending) peer.send(d);

    // Served one after another, the replies would take 200 s; concurrently
    // they all arrive a little after 200 ms. A lost datagram is resent like
    // the proxy would, and that is bounded too.
    std::set<std::uint64_t> answered;
    Clock::duration earliest = Clock::duration::max();
    auto deadline = start + 30s;
    auto resend_at = start + 2s;
    while (answered.size() < pending.size() && Clock::now() < deadline) {
        auto d = peer.receive(100ms);
        if (d) {
            auto m = rsp::decode_message(*d);
            ASSERT_TRUE(std::holds_alternative<rsp::RspMessage>(m));
            const auto& msg = std::get<rsp::RspMessage>(m);
            ASSERT_TRUE(pending.count(msg.request_id));
            EXPECT_EQ(msg.flags, flag::RESPONSE);
            if (answered.insert(msg.request_id).second) earliest = std::min(earliest, Clock::now() - start);
        }
        if (Clock::now() >= resend_at) {
            for (const auto& [id, dg] : pending)
                if (!answered.count(id)) peer.send(dg);
            resend_at = Clock::now() + 2s;
        }
    }
    EXPECT_EQ(answered.size(), pending.size());
    EXPECT_GE(earliest, DELAY);
    EXPECT_TRUE(signer->running());
}

TEST(SignerProcess, ListensOnIpv6Loopback) {
    SignerKit& k = kit();
    auto signer = SignerProcess::start(k.args({"--listen", "[::1]:0"}));
    EXPECT_TRUE(signer->address().starts_with("[::1]:")) << signer->address();
    EXPECT_TRUE(signer->endpoint().address().is_v6());
    UdpPeer peer(signer->endpoint());
    auto reply = peer.ask(0, 2, k.p384.certificate_id, {}, bytes_of("msg"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->flags, flag::RESPONSE);
}

}  // namespace
}  // namespace vellumgate::testing
