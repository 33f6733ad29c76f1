// Not built yet: waits for build_certified_key (tls/). Rename to
// refresh_task_test.cpp once it is implemented; it compiles against the
// current headers (checked with -fsyntax-only) but has not been run.
// The certificate refresh task end to end inside the process: a real
// runtime, the real certificate query over loopback UDP to an in-test
// signer, certified keys built from a throw-away PKI.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "tls/refresh.hpp"
#include "remote_key/exchange.hpp"
#include "support/rsp_peer.hpp"
#include "support/test_pki.hpp"
#include "tls/certified_key.hpp"
#include "tls/resolver.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using testing::KeyType;
using History = std::vector<rsp::Bytes>;

// What the in-test signer hands out; nothing means it stays silent.
class ChainSource {
public:
    void serve(std::optional<DerChain> chain) {
        std::lock_guard lock(mu_);
        chain_ = std::move(chain);
    }
    History answer(const rsp::Bytes& query) {
        std::lock_guard lock(mu_);
        if (!chain_) return {};
        auto payload = std::get<rsp::Bytes>(rsp::encode_chain_payload(*chain_));
        return {testing::reply_to(query, rsp::flag::RESPONSE | rsp::flag::CERT, payload, 0x5151)};
    }

private:
    std::mutex mu_;
    std::optional<DerChain> chain_;
};

// Waits (bounded) until `done` holds. The conditions are counters, which
// announce no change, so this polls.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class RefreshTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::init(log::Filter::info(), false);
        leaf_a_ = pki_.issue({.key = KeyType::EcdsaP256, .dns_names = {"r.test"}});
        peer_.emplace([this](const History& h) { return source_.answer(h.back()); });
        auto cfg = std::make_shared<RemoteKeyConfig>();
        cfg->signer_addr = peer_->endpoint();
        cfg->timeout = 200ms;
        cfg->retries = 0;
        config_ = cfg;
        auto initial = build_certified_key(leaf_a_.chain_der, *config_, metrics_);
        ASSERT_TRUE(initial.ok()) << initial.error().alternate();
        resolver_ = std::make_shared<SwappableCertResolver>(initial->key);
    }

    void TearDown() override { runtime_.shutdown(); }

    void start() {
        runtime_.start();
        start_refresh_task({resolver_, config_, "r.test", 1, 3, metrics_}, runtime_);
    }

    std::uint64_t refreshes() const { return load(metrics_->cert_refreshes); }
    std::uint64_t errors() const { return load(metrics_->cert_refresh_errors); }
    std::uint64_t rotations() const { return load(metrics_->cert_rotations); }

    testing::TestPki pki_;
    testing::IssuedCert leaf_a_;
    ChainSource source_;
    std::optional<testing::RspPeer> peer_;
    std::shared_ptr<const RemoteKeyConfig> config_;
    std::shared_ptr<RouteMetrics> metrics_ = std::make_shared<RouteMetrics>();
    std::shared_ptr<SwappableCertResolver> resolver_;
    Runtime runtime_{1, 4};  // declared last: stopped before everything it uses
};

TEST_F(RefreshTaskTest, SameLeafOnlyCountsARefresh) {
    // Same leaf, another intermediate: no swap, no log line.
    auto other = pki_.issue({.key = KeyType::EcdsaP256, .dns_names = {"x.test"}});
    source_.serve(DerChain{leaf_a_.leaf_der(), other.leaf_der()});
    auto before = resolver_->resolve();
    ::testing::internal::CaptureStdout();
    start();
    bool refreshed = eventually([&] { return refreshes() >= 2; });
    std::string logged = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(errors(), 0u);
    EXPECT_EQ(rotations(), 0u);
    EXPECT_EQ(resolver_->resolve(), before);
    EXPECT_EQ(logged.find("vellumgate::proxy"), std::string::npos) << logged;
}

TEST_F(RefreshTaskTest, NewLeafIsSwappedIn) {
    auto leaf_b = pki_.issue({.key = KeyType::EcdsaP384, .dns_names = {"r.test"}});
    source_.serve(leaf_b.chain_der);
    ::testing::internal::CaptureStdout();
    start();
    bool rotated = eventually([&] { return rotations() >= 1; });
    std::string logged = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(rotated);
    EXPECT_EQ(resolver_->current_leaf(), leaf_b.leaf_der());
    EXPECT_EQ(resolver_->resolve()->certificate_id, leaf_b.certificate_id);
    EXPECT_GE(refreshes(), 1u);
    EXPECT_EQ(errors(), 0u);
    EXPECT_NE(logged.find(fmt::format(" INFO vellumgate::proxy: rotated certificate from signer route=3 name=\"r.test\" "
                                      "certificate_id=\"{:016x}\"",
                                      leaf_b.certificate_id)),
              std::string::npos)
        << logged;
    // The new leaf is now in service: later queries returning it change nothing.
    auto after = refreshes();
    ASSERT_TRUE(eventually([&] { return refreshes() > after; }));
    EXPECT_EQ(rotations(), 1u);
}

TEST_F(RefreshTaskTest, UnusableLeafKeepsTheOldCertificate) {
    auto ed448 = pki_.issue({.key = KeyType::Ed448, .dns_names = {"r.test"}});
    source_.serve(ed448.chain_der);
    ::testing::internal::CaptureStdout();
    start();
    bool failed = eventually([&] { return errors() >= 1; });
    std::string logged = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(failed);
    EXPECT_GE(refreshes(), 1u) << "a returned chain always counts as a refresh";
    EXPECT_EQ(rotations(), 0u);
    EXPECT_EQ(resolver_->current_leaf(), leaf_a_.leaf_der());
    EXPECT_NE(logged.find(" WARN vellumgate::proxy: rotated chain unusable: "), std::string::npos) << logged;
    EXPECT_NE(logged.find(" route=3"), std::string::npos) << logged;
}

TEST_F(RefreshTaskTest, SilentSignerCountsAFailedRefresh) {
    source_.serve(std::nullopt);
    ::testing::internal::CaptureStdout();
    start();
    bool failed = eventually([&] { return errors() >= 2; });
    std::string logged = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(failed);
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_EQ(rotations(), 0u);
    EXPECT_EQ(resolver_->current_leaf(), leaf_a_.leaf_der());
    EXPECT_NE(logged.find(fmt::format(" WARN vellumgate::proxy: certificate refresh failed: certificate query for "
                                      "'r.test': no response from signer {} after 1 attempt(s) of 200ms route=3 "
                                      "name=\"r.test\"",
                                      format_endpoint(config_->signer_addr))),
              std::string::npos)
        << logged;
    // One query at a time, each after its own delay.
    auto sent = peer_->received().size();
    EXPECT_GE(sent, 2u);
    EXPECT_LE(sent, errors() + 1);
}

}  // namespace
}  // namespace vellumgate
