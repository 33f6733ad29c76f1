// Every start-up failure of a terminate route, through the real binary: exit
// status 1 and the fatal report naming the route and the cause.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/proxy_process.hpp"
#include "support/test_pki.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::KeyType;

std::string write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

// The bytes come back unchanged, as the stream is binary. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TerminateStartupErrors, EachFailureEndsStartupWithItsReport) {
    // Must live until the loop ends: the cases hold paths of files it issued, and the proxy reads
    // them only when it runs.
    testing::TestPki pki;
    const auto dir = pki.dir();
    auto good = pki.issue({.key = KeyType::EcdsaP256});
    const std::string good_pem = read_file(good.chain_pem);
    // Good PEM with a key but no certificate: it must get the same report as an empty file.
    const std::string key_pem = read_file(good.key_pem);
    // The last block lacks its end line.
    const std::string truncated = good_pem + good_pem.substr(0, good_pem.find("-----END"));
    // The PEM frame is whole, so the block is taken as a certificate and the failure comes later,
    // when the leaf is parsed.
    const std::string garbage_cert = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";

    const struct {
        const char* name;
        // An empty value takes the setting out. The bootstrap case uses this to drop ROUTE_0_CERT
        // and sets ROUTE_0_CERT_NAME in its place. With SIGNER_RETRIES at 0 there is still 1
        // attempt, of 50 ms, as its report says.
        std::map<std::string, std::string> env;  // over a valid terminate route
        // Fragments, not whole lines, so the wording between them is left open.
        std::vector<std::string> expected;        // in the fatal report, in this order
    } cases[] = {
        {"missing chain file",
         {{"ROUTE_0_CERT", (dir / "absent.pem").string()}},
         {"Error: ROUTE_0", "open certificate chain " + (dir / "absent.pem").string(), "No such file or directory"}},
        {"empty chain file",
         {{"ROUTE_0_CERT", write_file(dir / "empty.pem", "")}},
         {"Error: ROUTE_0", "no certificates found in " + (dir / "empty.pem").string()}},
        {"private key only",
         {{"ROUTE_0_CERT", write_file(dir / "keyonly.pem", key_pem)}},
         {"Error: ROUTE_0", "no certificates found in " + (dir / "keyonly.pem").string()}},
        {"block without end line",
         {{"ROUTE_0_CERT", write_file(dir / "truncated.pem", truncated)}},
         {"Error: ROUTE_0", "parse certificate chain " + (dir / "truncated.pem").string()}},
        {"leaf not a certificate",
         {{"ROUTE_0_CERT", write_file(dir / "garbage.pem", garbage_cert)}},
         {"Error: ROUTE_0", "failed to parse leaf certificate: "}},
        {"P-521 leaf",
         {{"ROUTE_0_CERT", pki.issue({.key = KeyType::EcdsaP521}).chain_pem.string()}},
         {"Error: ROUTE_0", "unsupported EC curve OID Some(\"1.3.132.0.35\") (need P-256 or P-384)"}},
        {"Ed448 leaf",
         {{"ROUTE_0_CERT", pki.issue({.key = KeyType::Ed448}).chain_pem.string()}},
         {"Error: ROUTE_0", "unsupported public key algorithm OID 1.3.101.113 in certificate"}},
        {"RSA-PSS leaf",
         {{"ROUTE_0_CERT", pki.issue({.key = KeyType::RsaPss}).chain_pem.string()}},
         {"Error: ROUTE_0", "unsupported public key algorithm OID 1.2.840.113549.1.1.10 in certificate"}},
        {"DSA leaf",
         {{"ROUTE_0_CERT", pki.issue({.key = KeyType::Dsa}).chain_pem.string()}},
         {"Error: ROUTE_0", "unsupported public key algorithm OID 1.2.840.10040.4.1 in certificate"}},
        {"missing token file",
         {{"ROUTE_0_SIGNER_TOKEN_FILE", (dir / "no-token").string()}},
         {"Error: ROUTE_0: read signer token file " + (dir / "no-token").string(), "No such file or directory"}},
        {"bootstrap query unanswered",
         {{"ROUTE_0_CERT", ""}, {"ROUTE_0_CERT_NAME", "localhost"}, {"SIGNER_TIMEOUT_MS", "50"}, {"SIGNER_RETRIES", "0"}},
         {"Error: ROUTE_0: bootstrap certificate from signer", "no response from signer 127.0.0.1:9 after 1 attempt(s) of 50ms"}},
        {"signer port out of range",
         {{"ROUTE_0_SIGNER", "127.0.0.1:70000"}},
         {"Error: ROUTE_0_SIGNER '127.0.0.1:70000'"}},
        // A list names the entry that fails.
        {"second signer of a list out of range",
         {{"ROUTE_0_SIGNER", "127.0.0.1:9, 127.0.0.1:70000"}},
         {"Error: ROUTE_0_SIGNER '127.0.0.1:70000'", "invalid port number"}},
        {"empty entry in a signer list",
         {{"ROUTE_0_SIGNER", "127.0.0.1:9,,127.0.0.1:10"}},
         {"Error: ROUTE_0_SIGNER '127.0.0.1:9,,127.0.0.1:10': empty signer address in the list"}},
        {"signer listed twice",
         {{"ROUTE_0_SIGNER", "127.0.0.1:9,127.0.0.1:9"}},
         {"Error: ROUTE_0_SIGNER '127.0.0.1:9,127.0.0.1:9': 127.0.0.1:9 is listed twice"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so no override carries over to the next. Port 0 lets the
        // system pick a free port, and NO_COLOR keeps colour codes out of the texts that are
        // compared.
        std::map<std::string, std::string> env = {
            {"PROXY_LISTEN", "127.0.0.1:0"},          {"NO_COLOR", "1"},
            {"ROUTE_0_SNI", "localhost"},             {"ROUTE_0_MODE", "terminate"},
            {"ROUTE_0_UPSTREAM", "127.0.0.1:9"},      {"ROUTE_0_CERT", good.chain_pem.string()},
            {"ROUTE_0_SIGNER", "127.0.0.1:9"},
        };
        for (const auto& [k, v] : c.env) {
            if (v.empty()) {
                env.erase(k);  // an empty value removes the base setting
            } else {
                env[k] = v;
            }
        }
        auto r = testing::ProxyProcess::run_to_exit(env, {}, 30s);
        EXPECT_EQ(r.status.code, 1) << r.out << r.err;
        // The search position. Once "Error: ROUTE_0" is found at 0 it moves to 14, and the next
        // text must start there or later.
        std::size_t at = 0;
        for (const auto& text : c.expected) {
            auto found = r.err.find(text, at);
            EXPECT_NE(found, std::string::npos) << "missing '" << text << "' in:\n" << r.err;
            // A missing text leaves the position alone, so the later ones are still checked from
            // the last match.
            if (found != std::string::npos) at = found + text.size();
        }
        // The fault must come up before the proxy says that it listens.
        EXPECT_EQ(r.out.find("vellumgate listening"), std::string::npos);
    }
}

TEST(TerminateStartupErrors, RouteLineNamesItsSignerCertificateAndSource) {
    testing::TestPki pki;
    auto cert = pki.issue({.key = KeyType::Ed25519});
    std::map<std::string, std::string> env = {
        {"PROXY_LISTEN", "127.0.0.1:0"},     {"NO_COLOR", "1"},
        {"ROUTE_0_SNI", "*.example.test"},   {"ROUTE_0_MODE", "terminate"},
        {"ROUTE_0_UPSTREAM", "127.0.0.1:9"}, {"ROUTE_0_CERT", cert.chain_pem.string()},
        {"ROUTE_0_SIGNER", "127.0.0.1:9"},
    };
    auto proxy = testing::ProxyProcess::start(env);
    // No waiting time: the route line is expected to be out by the time start() returns.
    auto line = proxy->wait_for_line("route: terminate", 0s);
    ASSERT_TRUE(line) << proxy->output();
    // Room for 16 digits with leading zeros and the null. An id of 0xab is printed as fourteen
    // zeros and then ab.
    char id[17];
    std::snprintf(id, sizeof(id), "%016llx", static_cast<unsigned long long>(cert.certificate_id));
    EXPECT_NE(line->find("route=0 sni=*.example.test upstream=127.0.0.1:9 signer=127.0.0.1:9 certificate_id=\"" +
                         std::string(id) + "\" source=\"file\""),
              std::string::npos)
        << *line;
    // SIGINT is handled gracefully from the banner on (start() waited for it).
    proxy->send_signal(SIGINT);
    auto exit = proxy->wait_exit(10s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << "signal " << exit->signal << "\n" << proxy->output();
}

}  // namespace
}  // namespace vellumgate
