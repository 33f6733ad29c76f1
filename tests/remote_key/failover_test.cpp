// Routes with several signers: which signer each send goes to, the down
// mark and its expiry, hedged copies, and replies (or signatures turned down
// by the sign call's check) that move a request on.
// In-test UDP peers stand in for the signers; the exchange is the blocking
// form (the same coroutine the sign path runs on its loop).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "remote_key/exchange.hpp"
#include "remote_key/signer_pool.hpp"
#include "remote_key/signer.hpp"
#include "support/rsp_peer.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::reply_to;
using testing::RspPeer;
using History = std::vector<rsp::Bytes>;

// Peers that note, in one list, which of them got each datagram.
class Signers {
public:
    using Script = std::function<History(std::size_t peer, const History&)>;

    Signers(std::size_t n, Script script) {
        for (std::size_t i = 0; i < n; ++i) {
            peers_.push_back(std::make_unique<RspPeer>([this, i, script](const History& h) {
                {
                    std::lock_guard lock(mu_);
                    arrivals_.push_back(i);
                }
                cv_.notify_all();
                return script(i, h);
            }));
        }
        // A script may look at another peer from its peer's thread: the
        // threads take mu_ first, so releasing it here publishes peers_ to
        // them (a datagram's path through the kernel does, but is not seen
        // by ThreadSanitizer).
        std::lock_guard lock(mu_);
    }

    // The peers' threads note arrivals under mu_ and cv_: they end first.
    ~Signers() { peers_.clear(); }
    Signers(const Signers&) = delete;
    Signers& operator=(const Signers&) = delete;

    RspPeer& operator[](std::size_t i) { return *peers_[i]; }
    std::vector<std::size_t> arrivals() const {
        std::lock_guard lock(mu_);
        return arrivals_;
    }
    // Waits until `n` datagrams are in the list; false at the deadline.
    bool wait_arrivals(std::size_t n, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return arrivals_.size() >= n; });
    }

    // A pool over these peers with health records of its own (the process's
    // shared ones are keyed by address, and ports come back).
    std::shared_ptr<SignerPool> pool(std::chrono::seconds down_for = 5s, std::chrono::milliseconds hedge = 0ms) {
        auto p = std::make_shared<SignerPool>();
        for (auto& peer : peers_)
            p->members.push_back({std::make_shared<SignerHealth>(peer->endpoint()), std::make_shared<SignerMetrics>()});
        p->down_for = down_for;
        p->hedge = hedge;
        return p;
    }

private:
    std::vector<std::unique_ptr<RspPeer>> peers_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::size_t> arrivals_;
};

RemoteKeyConfig config(std::shared_ptr<const SignerPool> pool, std::chrono::milliseconds timeout,
                       std::uint32_t retries) {
    RemoteKeyConfig cfg;
    cfg.signer_addr = pool->members.front().addr();
    cfg.pool = std::move(pool);
    cfg.timeout = timeout;
    cfg.retries = retries;
    cfg.certificate_id = 0x1122334455667788;
    cfg.token = bytes_of("tok");
    return cfg;
}

Result<RspResponse> sign_exchange(const RemoteKeyConfig& cfg) {
    return exchange(cfg, 0x00, 1, bytes_of("to-sign"), SIGN_REPLY_CAPACITY, {check_sign_reply, std::nullopt});
}

History silent(std::size_t, const History&) { return {}; }

class FailoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::Filter filter;
        ASSERT_TRUE(log::Filter::parse("debug", filter));
        log::init(filter, false);
    }
};

struct OrderCase {
    const char* name;
    std::size_t signers;
    std::uint32_t retries;
    std::vector<std::size_t> down_before;  // marked down before the request
    std::vector<std::size_t> expected;     // peer of each datagram, in order
};

TEST_F(FailoverTest, EachAttemptGoesToTheNextSignerInStanding) {
    const OrderCase cases[] = {
        {"two signers", 2, 2, {}, {0, 1, 0}},
        {"three signers", 3, 3, {}, {0, 1, 2, 0}},
        {"first listed is down", 2, 1, {0}, {1, 0}},
        {"middle one is down", 3, 2, {1}, {0, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Signers signers(c.signers, silent);
        auto pool = signers.pool();
        for (std::size_t i : c.down_before) pool->members[i].health->mark_down(SignerHealth::Clock::now(), 5s, "test");
        auto cfg = config(pool, 40ms, c.retries);
        auto r = sign_exchange(cfg);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().alternate(), fmt::format("no response from signers {} after {} attempt(s) of 40ms",
                                                     pool->addresses(), c.retries + 1));
        for (std::size_t i = 0; i < c.signers; ++i) signers[i].wait_for(0);
        EXPECT_EQ(signers.arrivals(), c.expected);
        // One request: the same bytes (same id) to every signer.
        rsp::Bytes first = signers[0].received().at(0);
        for (std::size_t i = 0; i < c.signers; ++i)
            for (const auto& d : signers[i].received()) EXPECT_EQ(d, first);
        for (std::size_t i = 0; i < c.signers; ++i) {
            const auto& counters = *pool->members[i].counters;
            EXPECT_EQ(load(counters.requests), signers[i].received().size());
            EXPECT_EQ(load(counters.timeouts), signers[i].received().size());
            EXPECT_FALSE(pool->members[i].health->up()) << "every signer let an attempt time out";
        }
    }
}

TEST_F(FailoverTest, DownMarkSendsItLastUntilItExpiresAndAnAnswerClearsIt) {
#if defined(__SANITIZE_THREAD__)
    // Its checks run against a 1 s down window and 60 ms attempts; under
    // ThreadSanitizer on a loaded machine the first signer was seen up again
    // (or asked again) before them, so this runs in the other builds.
    GTEST_SKIP() << "timing-bound: the down window passes before the checks under ThreadSanitizer";
#endif
    std::atomic<bool> first_answers{false};
    Signers signers(2, [&](std::size_t i, const History& h) {
        if (i == 0 && !first_answers) return History{};
        return History{reply_to(h.back(), rsp::flag::RESPONSE, bytes_of(i == 0 ? "from-0" : "from-1"))};
    });
    auto pool = signers.pool(1s);
    auto cfg = config(pool, 60ms, 2);
    const auto& first = *pool->members[0].health;

    ::testing::internal::CaptureStdout();
    auto r = sign_exchange(cfg);
    ASSERT_TRUE(r.ok()) << r.error().alternate();
    EXPECT_EQ(r->payload, bytes_of("from-1"));
    EXPECT_EQ(r->from, signers[1].endpoint());
    EXPECT_FALSE(first.up());
    const auto down_at = SignerHealth::Clock::now();

    // While it is down every request starts with the other signer.
    for (int i = 0; i < 3; ++i) {
        auto again = sign_exchange(cfg);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->payload, bytes_of("from-1"));
    }
    if (SignerHealth::Clock::now() - down_at < 900ms) {
        EXPECT_EQ(signers[0].received().size(), 1u) << "the down signer was asked again";
    }

    // After the down time it is first again; now it answers and is back.
    first_answers = true;
    for (int i = 0; i < 300 && first.down_at(SignerHealth::Clock::now()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(first.down_at(SignerHealth::Clock::now()));
    auto back = sign_exchange(cfg);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->payload, bytes_of("from-0"));
    EXPECT_TRUE(first.up());
    ASSERT_TRUE(sign_exchange(cfg).ok());
    std::string logged = ::testing::internal::GetCapturedStdout();

    const std::string addr = format_endpoint(signers[0].endpoint());
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = logged.find(needle); at != std::string::npos; at = logged.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("WARN vellumgate::remote_key: signer marked down signer=" + addr), 1u) << logged;
    EXPECT_EQ(count("INFO vellumgate::remote_key: signer is back up signer=" + addr), 1u) << logged;
    EXPECT_EQ(load(pool->members[0].counters->timeouts), 1u);
}

TEST_F(FailoverTest, HedgeGoesOutOnceAndTheFirstReplyWins) {
    // The first signer is slow: it answers only once the hedge has reached
    // the second, which answers only after the exchange is over (late).
    std::promise<void> exchange_done;
    auto done = exchange_done.get_future().share();
    std::once_flag hedge_once;
    std::promise<void> hedge_noted;
    auto hedge_noted_future = hedge_noted.get_future();
    // Published to the peers' threads before the first request goes out.
    std::atomic<Signers*> peers{nullptr};
    auto signers = std::make_unique<Signers>(3, [&](std::size_t i, const History& h) {
        if (i == 0) {
            // Until the hedge is in the list (the peer has it a moment earlier).
            peers.load()->wait_arrivals(2, 10s);
            return History{reply_to(h.back(), rsp::flag::RESPONSE, bytes_of("from-0"))};
        }
        // Its arrival is noted before this runs; say so for the check below.
        std::call_once(hedge_once, [&] { hedge_noted.set_value(); });
        done.wait_for(10s);
        return History{reply_to(h.back(), rsp::flag::RESPONSE, bytes_of("late"))};
    });
    peers = signers.get();
    auto pool = signers->pool(5s, 30ms);
    auto cfg = config(pool, 5000ms, 2);
    auto r = sign_exchange(cfg);
    exchange_done.set_value();
    ASSERT_TRUE(r.ok()) << r.error().alternate();
    EXPECT_EQ(r->payload, bytes_of("from-0"));
    // The first signer answered once the second had the hedge, which may
    // be a moment before the second's arrival is noted.
    ASSERT_EQ(hedge_noted_future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(signers->arrivals(), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(load(pool->members[1].counters->hedges), 1u);
    EXPECT_EQ(load(pool->members[0].counters->hedges), 0u);
    EXPECT_EQ(load(pool->members[1].counters->errors), 0u) << "the late reply is no error";
    EXPECT_TRUE(pool->members[0].health->up());
    EXPECT_TRUE(pool->members[1].health->up());

    // A silent first signer: the hedged copy's reply wins, and only one
    // hedge goes out even when that one is silent too.
    Signers quiet(3, [](std::size_t i, const History& h) {
        return i == 1 ? History{reply_to(h.back(), rsp::flag::RESPONSE, bytes_of("hedged"))} : History{};
    });
    auto cfg2 = config(quiet.pool(5s, 20ms), 5000ms, 0);
    auto won = sign_exchange(cfg2);
    ASSERT_TRUE(won.ok()) << won.error().alternate();
    EXPECT_EQ(won->payload, bytes_of("hedged"));

    Signers none(3, silent);
    auto pool3 = none.pool(5s, 20ms);
    auto cfg3 = config(pool3, 150ms, 0);
    EXPECT_FALSE(sign_exchange(cfg3).ok());
    EXPECT_EQ(none.arrivals(), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(load(pool3->members[1].counters->hedges), 1u);
}

struct BadReplyCase {
    const char* name;
    std::function<rsp::Bytes(const rsp::Bytes& request)> bad;
};

rsp::Bytes other_id(const rsp::Bytes& request) {
    auto m = std::get<rsp::RspMessage>(rsp::decode_message(request));
    m.request_id += 1;
    m.flags = rsp::flag::RESPONSE;
    m.token.clear();
    m.payload = bytes_of("sig");
    return std::get<rsp::Bytes>(rsp::encode_message(m));
}

TEST_F(FailoverTest, AnUnusableReplyCountsAgainstItsSignerAndMovesOn) {
    const BadReplyCase cases[] = {
        {"error code", [](const rsp::Bytes& q) { return reply_to(q, rsp::flag::RESPONSE | rsp::flag::ERROR, testing::from_hex("0003 6e6f")); }},
        {"empty signature", [](const rsp::Bytes& q) { return reply_to(q, rsp::flag::RESPONSE, {}); }},
        {"another id", other_id},
        {"garbage", [](const rsp::Bytes&) { return bytes_of("junk!"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Signers signers(2, [&](std::size_t i, const History& h) {
            return i == 0 ? History{c.bad(h.back())} : History{reply_to(h.back(), rsp::flag::RESPONSE, bytes_of("good"))};
        });
        auto pool = signers.pool();
        // The timeout is far beyond the test's run: only moving on gets the
        // second signer asked.
        auto cfg = config(pool, 60s, 1);
        auto r = sign_exchange(cfg);
        ASSERT_TRUE(r.ok()) << r.error().alternate();
        EXPECT_EQ(r->payload, bytes_of("good"));
        EXPECT_EQ(signers.arrivals(), (std::vector<std::size_t>{0, 1}));
        EXPECT_EQ(load(pool->members[0].counters->errors), 1u);
        EXPECT_EQ(load(pool->members[1].counters->errors), 0u);
    }

    // Every signer refuses: the last refusal is the outcome, as with one signer.
    Signers refusing(2, [](std::size_t i, const History& h) {
        return History{reply_to(h.back(), rsp::flag::RESPONSE | rsp::flag::ERROR,
                                testing::from_hex(i == 0 ? "0005" : "0003 6e6f"))};
    });
    auto cfg = config(refusing.pool(), 60s, 1);
    auto r = interpret_sign_reply(sign_exchange(cfg));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alternate(), "signer replied UNAUTHORIZED: no");
}

TEST_F(FailoverTest, ASignatureTheCheckTurnsDownCountsAgainstItsSignerAndMovesOn) {
    // Stands in for the TLS layer's verification with the certificate's key.
    std::atomic<int> checked{0};
    const SignatureCheck check = [&](rsp::ByteView signature) -> std::optional<Error> {
        ++checked;
        if (rsp::Bytes(signature.begin(), signature.end()) == bytes_of("wrong-key")) return Error("does not verify");
        return std::nullopt;
    };
    const struct {
        const char* name;
        std::vector<const char*> answers;  // each signer's signature, in listed order
        const char* outcome;               // the signature, or the error
        bool ok;
        std::vector<std::uint64_t> signer_errors;
    } cases[] = {
        {"wrong key, then the right one", {"wrong-key", "good"}, "good", true, {1, 0}},
        {"every signer with the wrong key", {"wrong-key", "wrong-key"}, "does not verify", false, {1, 1}},
        {"a single signer with the wrong key", {"wrong-key"}, "does not verify", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Signers signers(c.answers.size(), [&](std::size_t i, const History& h) {
            return History{reply_to(h.back(), rsp::flag::RESPONSE, bytes_of(c.answers[i]))};
        });
        auto pool = signers.pool();
        // Far beyond the test's run: only moving on gets the next signer asked.
        auto cfg = std::make_shared<RemoteKeyConfig>(config(pool, 60s, 1));
        if (c.answers.size() == 1) cfg->pool.reset();  // a single address has no pool
        auto metrics = std::make_shared<RouteMetrics>();
        RemoteSigner signer(cfg, rsp::RspAlgorithm::EcdsaP256Sha256, metrics);
        checked = 0;
        auto r = signer.sign(bytes_of("to-sign"), check);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().alternate());
        // The check's own text, unprefixed, as the sign call has always failed
        // for a signature that does not verify.
        if (c.ok) EXPECT_EQ(*r, bytes_of(c.outcome));
        else EXPECT_EQ(r.error().alternate(), c.outcome);
        std::vector<std::size_t> expected_arrivals;
        for (std::size_t i = 0; i < c.answers.size(); ++i) expected_arrivals.push_back(i);
        EXPECT_EQ(signers.arrivals(), expected_arrivals);
        EXPECT_GE(checked.load(), static_cast<int>(c.answers.size()));
        for (std::size_t i = 0; i < c.signer_errors.size(); ++i) {
            EXPECT_EQ(load(pool->members[i].counters->errors), c.signer_errors[i]) << "signer " << i;
            EXPECT_TRUE(pool->members[i].health->up()) << "a wrong key is no outage";
        }
        EXPECT_EQ(load(metrics->sign_requests), 1u);
        EXPECT_EQ(load(metrics->sign_errors), c.ok ? 0u : 1u);
    }
}

TEST_F(FailoverTest, AClosedPortMarksItsSignerDownWithoutWaitingOutTheAttempt) {
    RspPeer alive([](const History& h) { return History{reply_to(h.back(), rsp::flag::RESPONSE, bytes_of("sig"))}; });
    auto pool = std::make_shared<SignerPool>();
    pool->members.push_back({std::make_shared<SignerHealth>(testing::closed_udp_port()), std::make_shared<SignerMetrics>()});
    pool->members.push_back({std::make_shared<SignerHealth>(alive.endpoint()), std::make_shared<SignerMetrics>()});
    auto cfg = config(pool, 60s, 1);
    auto r = sign_exchange(cfg);
    ASSERT_TRUE(r.ok()) << r.error().alternate();
    EXPECT_FALSE(pool->members[0].health->up());
    EXPECT_EQ(load(pool->members[0].counters->errors), 1u);

    // Every port closed: the exchange ends with the last socket error once
    // each signer has had one, however many attempts remain.
    auto closed = std::make_shared<SignerPool>();
    for (int i = 0; i < 2; ++i)
        closed->members.push_back({std::make_shared<SignerHealth>(testing::closed_udp_port()), std::make_shared<SignerMetrics>()});
    auto none = sign_exchange(config(closed, 60s, 1000));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().alternate(),
              fmt::format("receive RSP response from {}: Connection refused", format_endpoint(closed->members[1].addr())));
}

TEST_F(FailoverTest, DebugFormNamesEverySignerOnlyWhenThereAreSeveral) {
    Signers signers(2, silent);
    auto cfg = config(signers.pool(5s, 25ms), 1000ms, 2);
    cfg.certificate_id = 0xab;
    const std::string a = format_endpoint(signers[0].endpoint()), b = format_endpoint(signers[1].endpoint());
    EXPECT_EQ(cfg.debug(), fmt::format("RemoteKeyConfig {{ signer_addr: {0}, certificate_id: 00000000000000ab, token: "
                                       "\"<redacted>\", timeout: 1s, retries: 2, signers: [{0}, {1}], down_for: 5s, "
                                       "hedge: 25ms }}",
                                       a, b));
    EXPECT_EQ(cfg.debug_alternate(),
              fmt::format("RemoteKeyConfig {{\n    signer_addr: {0},\n    certificate_id: 00000000000000ab,\n    token: "
                          "\"<redacted>\",\n    timeout: 1s,\n    retries: 2,\n    signers: [{0}, {1}],\n    down_for: "
                          "5s,\n    hedge: 25ms,\n}}",
                          a, b));
    cfg.pool.reset();
    EXPECT_EQ(cfg.debug().find("signers"), std::string::npos);
}

}  // namespace
}  // namespace vellumgate
