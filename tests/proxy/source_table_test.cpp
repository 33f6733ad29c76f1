// The per-source table on its own: which addresses make one source, and the
// bound on the entries a flood of sources leaves behind.
#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include "proxy/source_table.hpp"

namespace vellumgate {
namespace {

SourceKey key(const char* address, unsigned prefix_v6 = 64) {
    return source_key(asio::ip::make_address(address), prefix_v6);
}

TEST(SourceTable, AddressesMakeSourcesByFamilyAndPrefix) {
    const struct {
        const char* a;
        const char* b;
        unsigned prefix;
        bool same;
        const char* shown;  // format_source of `a`
    } cases[] = {
        {"127.0.0.2", "127.0.0.3", 64, false, "127.0.0.2"},
        {"::ffff:127.0.0.2", "127.0.0.2", 64, true, "127.0.0.2"},
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2:bbbb::2", 64, true, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", 64, false, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", 48, true, "2001:db8:1::/48"},
        {"2001:db8::1", "2001:db8::2", 128, false, "2001:db8::1/128"},
        {"2001:db8:1:2::1", "2001:db8:1:2:8000::1", 65, false, "2001:db8:1:2::/65"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(key(c.a, c.prefix) == key(c.b, c.prefix), c.same);
        EXPECT_EQ(format_source(key(c.a, c.prefix), c.prefix), c.shown);
    }
}

TEST(SourceTable, CapsEachSourceAndForgetsIdleSourcesBeyondItsBound) {
    SourceTable table(SourceLimits{.max_connections = 2}, 1024);
    {
        auto first = table.admit(key("10.0.0.1"));
        auto second = table.admit(key("10.0.0.1"));
        ASSERT_TRUE(first.verdict.allowed && second.verdict.allowed);
        auto third = table.admit(key("10.0.0.1"));
        EXPECT_FALSE(third.verdict.allowed);
        EXPECT_TRUE(third.verdict.warn);
        EXPECT_FALSE(table.admit(key("10.0.0.1")).verdict.warn) << "a second WARN within the minute";
        EXPECT_TRUE(table.admit(key("10.0.0.2")).verdict.allowed);
    }
    // Its connections gone, the source has its room back at once.
    auto again = table.admit(key("10.0.0.1"));
    EXPECT_TRUE(again.verdict.allowed);

    // 100,000 sources that each come and go: those with nothing to remember
    // leave with their connection; refused ones are kept a minute, but no
    // more than the bound.
    for (unsigned i = 0; i < 100'000; ++i) {
        const asio::ip::address_v4 address(0x0B000000u + i);
        SourceKey k = source_key(address, 64);
        auto a = table.admit(k);
        auto b = table.admit(k);
        auto refused = table.admit(k);
        ASSERT_FALSE(refused.verdict.allowed);
    }
    EXPECT_LE(table.size(), 1024u + 1);
}

TEST(SourceTable, HandshakeAllowanceIsTheBurstThenTheRate) {
    SourceTable table(SourceLimits{.handshakes_per_sec = 1, .handshake_burst = 3});
    auto held = table.admit(key("10.0.0.1"));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(held.hold.start_handshake().allowed) << i;
    const SourceVerdict over = held.hold.start_handshake();
    EXPECT_FALSE(over.allowed);
    EXPECT_TRUE(over.warn);
    // Another source has an allowance of its own.
    auto other = table.admit(key("10.0.0.2"));
    EXPECT_TRUE(other.hold.start_handshake().allowed);
}

}  // namespace
}  // namespace vellumgate
