// The real binary's log lines in both formats, with text from the outside
// in them: an error text sent by a signer (in a message) and a server name
// sent by a client (in a field). Whatever they hold, each event stays one
// line, and in the JSON format one object that a strict parser reads back
// to the same text.
#include <gtest/gtest.h>

#include <signal.h>

#include <asio.hpp>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "remote_key/codec.hpp"
#include "strict_json.hpp"
#include "support/proxy_process.hpp"
#include "support/rsp_peer.hpp"
#include "support/test_pki.hpp"
#include "support/tls_bytes.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using vellumgate::testing::ProxyProcess;
using vellumgate::testing::json::Value;
using Env = std::map<std::string, std::string>;

constexpr auto DEADLINE = 20s;

// What the signer says when the refresh asks again: a forged log line in
// both formats, quotes, a backslash, terminal escapes, a NUL and a byte that
// is not UTF-8 (the proxy decodes the text with replacement characters).
const std::string SIGNER_TEXT =
    "disk \"full\" \\ \x1b[31m\x01\0\xff\n2026-01-01T00:00:00.000000Z ERROR vellumgate: forged\n"
    "{\"level\":\"ERROR\",\"message\":\"forged\"}"s;
const std::string SIGNER_TEXT_DECODED =
    "disk \"full\" \\ \x1b[31m\x01\0\xef\xbf\xbd\n2026-01-01T00:00:00.000000Z ERROR vellumgate: forged\n"
    "{\"level\":\"ERROR\",\"message\":\"forged\"}"s;
// A server name a client may send: valid UTF-8, anything else goes.
const std::string CLIENT_SNI = "x\"\\\n\x01\x1b[2j\xc3\xa9.test";

void send_hello(std::uint16_t port, std::string_view name) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    const auto hello = testing::hello_with_name(name);
    asio::write(s, asio::buffer(hello));
    // The proxy closes the connection once it has logged its decision.
    std::array<char, 64> sink;
    asio::error_code ec;
    while (!ec) s.read_some(asio::buffer(sink), ec);
}

// A stand-in signer: the first certificate query gets the chain, every
// later one the error text.
std::vector<rsp::Bytes> answer(const std::vector<rsp::Bytes>& history, const std::vector<rsp::Bytes>& chain) {
    if (history.size() == 1) {
        auto payload = std::get<rsp::Bytes>(rsp::encode_chain_payload(chain));
        return {testing::reply_to(history.back(), rsp::flag::RESPONSE | rsp::flag::CERT, payload)};
    }
    auto payload = rsp::encode_error_payload(static_cast<std::uint16_t>(rsp::RspStatus::Internal), SIGNER_TEXT);
    return {testing::reply_to(history.back(), rsp::flag::RESPONSE | rsp::flag::CERT | rsp::flag::ERROR, payload)};
}

struct ProxyRun {
    std::string out;
    std::string err;
    int code = -1;
};

// Starts the proxy with a signer-fetched route refreshed every second,
// lets a refresh fail with SIGNER_TEXT and a client send CLIENT_SNI, and
// stops it with SIGINT.
ProxyRun run_proxy(Env env) {
    testing::TestPki pki;
    auto leaf = pki.issue({.key = testing::KeyType::EcdsaP256, .dns_names = {"r.test"}});
    testing::RspPeer signer([&](const std::vector<rsp::Bytes>& h) { return answer(h, leaf.chain_der); });
    const auto& addr = signer.endpoint();
    env.merge(Env{{"VELLUMGATE_LOG", "debug"},
                  {"CERT_REFRESH_SECS", "1"},
                  {"SIGNER_RETRIES", "0"},
                  {"ROUTE_0_SNI", "r.test"},
                  {"ROUTE_0_UPSTREAM", "127.0.0.1:9"},
                  {"ROUTE_0_SIGNER", addr.address().to_string() + ":" + std::to_string(addr.port())}});
    auto proxy = ProxyProcess::start(env, {.ready_timeout = DEADLINE});
    ProxyRun run;
    send_hello(proxy->port(), CLIENT_SNI);
    EXPECT_TRUE(proxy->wait_for_line("no route matches, closing", DEADLINE)) << proxy->out();
    EXPECT_TRUE(proxy->wait_for_line("certificate refresh failed", DEADLINE)) << proxy->out();
    EXPECT_TRUE(proxy->send_signal(SIGINT));
    auto exit = proxy->wait_exit(DEADLINE);
    EXPECT_TRUE(exit);
    if (exit) run.code = exit->code;
    run.out = proxy->out();
    run.err = proxy->err();
    return run;
}

// The banner (for humans) is written between the log lines in both formats.
bool is_banner_line(const std::string& line) { return line.empty() || line.starts_with("  "); }

TEST(LogProcess, TextLinesKeepOutsideTextOnTheirLine) {
    const ProxyRun run = run_proxy({{"NO_COLOR", "1"}});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    static const std::regex log_line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) )");
    std::vector<std::string> lines = vellumgate::testing::split_lines(run.out);
    std::string refresh;
    std::string unmatched;
    for (const std::string& line : lines) {
        EXPECT_TRUE(is_banner_line(line) || std::regex_search(line, log_line)) << line;
        for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
        if (line.find("certificate refresh failed: ") != std::string::npos && refresh.empty()) refresh = line;
        if (line.find("no route matches, closing") != std::string::npos) unmatched = line;
    }
    EXPECT_NE(refresh.find(" WARN vellumgate::proxy: certificate refresh failed: signer replied INTERNAL: "
                           "disk \"full\" \\ \\u{1b}[31m\\u{1}\\u{0}\xef\xbf\xbd\\n2026-01-01T00:00:00.000000Z ERROR "
                           "vellumgate: forged\\n{\"level\":\"ERROR\",\"message\":\"forged\"} route=0 name=\"r.test\""),
              std::string::npos)
        << refresh;
    EXPECT_NE(unmatched.find("sni=\"x\\\"\\\\\\n\\u{1}\\u{1b}[2j\xc3\xa9.test\""), std::string::npos) << unmatched;
}

TEST(LogProcess, JsonLinesParseBackToTheSameText) {
    // No NO_COLOR: JSON lines are never coloured.
    const ProxyRun run = run_proxy({{"VELLUMGATE_LOG_FORMAT", "json"}});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<Value> events;
    for (const std::string& line : vellumgate::testing::split_lines(run.out)) {
        if (is_banner_line(line)) continue;
        std::string error;
        auto v = vellumgate::testing::json::parse(line, &error);
        ASSERT_TRUE(v) << error << "\n" << line;
        ASSERT_EQ(v->kind, Value::Kind::Object) << line;
        ASSERT_GE(v->keys.size(), 4u) << line;
        EXPECT_EQ(v->keys[0], "timestamp");
        EXPECT_TRUE(std::regex_match(v->items[0].text,
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
            << line;
        EXPECT_EQ(v->keys[1], "level");
        EXPECT_EQ(v->keys[2], "target");
        EXPECT_EQ(v->keys[3], "message");
        for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << line;
        events.push_back(std::move(*v));
    }
    auto find_event = [&](std::string_view prefix) -> const Value* {
        for (const Value& e : events) {
            if (e.find("message")->text.starts_with(prefix)) return &e;
        }
        ADD_FAILURE() << "no event " << prefix << "\n" << run.out;
        return nullptr;
    };

    const Value* listening = find_event("vellumgate listening");
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->find("level")->text, "INFO");
    EXPECT_EQ(listening->find("target")->text, "vellumgate");
    EXPECT_EQ(listening->find("routes")->kind, Value::Kind::Number);
    EXPECT_EQ(listening->find("routes")->text, "1");

    const Value* refresh = find_event("certificate refresh failed: ");
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->find("level")->text, "WARN");
    EXPECT_EQ(refresh->find("target")->text, "vellumgate::proxy");
    EXPECT_EQ(refresh->find("message")->text, "certificate refresh failed: signer replied INTERNAL: " + SIGNER_TEXT_DECODED);
    EXPECT_EQ(refresh->find("route")->text, "0");
    EXPECT_EQ(refresh->find("name")->text, "r.test");

    const Value* unmatched = find_event("no route matches, closing");
    ASSERT_TRUE(unmatched);
    EXPECT_EQ(unmatched->find("level")->text, "DEBUG");
    EXPECT_EQ(unmatched->find("sni")->kind, Value::Kind::String);
    EXPECT_EQ(unmatched->find("sni")->text, CLIENT_SNI);
    EXPECT_TRUE(unmatched->find("peer")->text.starts_with("127.0.0.1:"));

    EXPECT_TRUE(find_event("received SIGINT, shutting down"));
}

TEST(LogProcess, UnknownFormatIsAStartUpError) {
    for (std::string value : {"yaml", "", "json "}) {
        auto r = ProxyProcess::run_to_exit({{"VELLUMGATE_LOG_FORMAT", value},
                                            {"PROXY_LISTEN", "127.0.0.1:0"},
                                            {"PROXY_DEFAULT_UPSTREAM", "127.0.0.1:9"}});
        EXPECT_EQ(r.status.code, 1) << value;
        EXPECT_EQ(r.err, "Error: VELLUMGATE_LOG_FORMAT must be text|json, got '" + value + "'\n") << value;
        EXPECT_EQ(r.out, "") << value;
    }
}

}  // namespace
}  // namespace vellumgate
