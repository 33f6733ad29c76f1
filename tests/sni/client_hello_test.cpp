/*
 * Checks the ClientHello scanner against crafted bytes and against hellos produced by OpenSSL.
 * Small builders nest extensions, body, handshake header and records, so that a case can break one
 * layer and leave the others well formed. Results are compared as text through describe(). Two
 * helpers replay a stream as it might arrive: one holds the resumable ClientHelloScanner to the
 * stateless scan_client_hello, the other demands that no strict prefix of a valid hello is
 * decided. The last test applies the same builders to the ALPN reader and confirms that a
 * malformed protocol list does not disturb the server name.
 */
#include "sni/client_hello.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/tls_bytes.hpp"

namespace vellumgate {
namespace {

using namespace vellumgate::testing;

HelloScan need() { return HelloScan::need_more(); }
HelloScan bad() { return HelloScan::not_client_hello(); }
HelloScan name(std::string n) { return HelloScan::name(std::move(n)); }
// A decided result, unlike need(): the hello was read to the end of what matters and names no
// host. Malformed input is bad() instead.
HelloScan none() { return HelloScan::name(std::nullopt); }

// Folds kind and name into one string, so that a single EXPECT_EQ compares both and a failure
// prints them readably. The name counts for ServerName alone.
std::string describe(const HelloScan& s) {
    switch (s.kind) {
        case HelloScan::Kind::NeedMore: return "NeedMore";
        case HelloScan::Kind::NotClientHello: return "NotClientHello";
        case HelloScan::Kind::ServerName: return "ServerName(" + s.server_name.value_or("<none>") + ")";
    }
    // Reached if kind holds none of the listed values. The switch has no default, which lets
    // -Wswitch point out a newly added kind.
    return "?";
}

// Both zeros are wire values: extension type 0 is server_name, and entry type 0 inside its list is
// host_name.
Bytes sni_ext(std::string_view host) { return extension(0, server_name_data({{0, bytes_of(host)}})); }
Bytes hello_from_body(const Bytes& body) { return record(handshake(body)); }
Bytes hello_with_exts(const Bytes& exts) { return hello_from_body(client_hello_body(exts)); }
// Takes raw (type, name) pairs, so that a case can send several entries, types other than
// host_name, or names that are not valid text.
Bytes hello_with_sni(const std::vector<std::pair<std::uint8_t, Bytes>>& entries) {
    return hello_with_exts(extension(0, server_name_data(entries)));
}
// n must not exceed b.size(), as the end iterator is computed without a check.
Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }
// Works on its own copy, so shared inputs such as bare stay intact for later cases. at() throws if
// the offset is outside the buffer.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t v) {
    b.at(at) = v;
    return b;
}

// Feeds `input` to the resumed scanner in pieces of `piece` bytes: after each
// piece it must agree with the stateless scan of the same bytes, no decision
// may come before bytes_needed() said it could, and no parsed hello before
// bytes_to_whole_message() said its message could be whole.
void expect_resumed_agrees(const Bytes& input, std::size_t piece, const char* what) {
    ClientHelloScanner scanner;
    // Accumulates the stream from its first byte: feed() is handed the whole buffer so far, not
    // just the new piece.
    Bytes buffer;
    std::size_t earliest = 0;
    std::size_t earliest_whole = 0;
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t end = std::min(input.size(), at + piece);
        buffer.insert(buffer.end(), input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(end));
        at = end;
        const HelloScan resumed = scanner.feed(buffer);
        // ASSERT leaves this helper at the first disagreement, but not the calling test, which
        // goes on with its next piece size or case.
        ASSERT_EQ(describe(resumed), describe(scan_client_hello(buffer))) << what << ": after " << at;
        if (resumed.kind != HelloScan::Kind::NeedMore) {
            EXPECT_GE(buffer.size(), earliest) << what;
            // The whole-message bound applies to a parsed hello alone. A rejection may come
            // sooner, for example on a wrong handshake type in the first bytes of a long record.
            if (resumed.kind == HelloScan::Kind::ServerName) {
                EXPECT_GE(buffer.size(), earliest_whole) << what;
            }
            return;
        }
        // A promise is renewed once the buffer has reached it. If 4 more bytes are asked for at
        // size 1, earliest becomes 5 and stays there for sizes 2 to 4, so a decision at size 3 is
        // caught. Renewing it after each piece would hide a promise that was broken earlier.
        if (buffer.size() >= earliest) earliest = buffer.size() + scanner.bytes_needed(buffer.size());
        if (buffer.size() >= earliest_whole) {
            const std::size_t whole = scanner.bytes_to_whole_message(buffer.size());
            // A whole message cannot be closer than the next possible decision, since completing
            // the message is itself a point where the scanner may decide.
            EXPECT_GE(whole, scanner.bytes_needed(buffer.size())) << what;
            earliest_whole = buffer.size() + whole;
        }
    }
}

struct Case {
    const char* what;
    Bytes input;
    HelloScan expected;
};

TEST(ScanClientHello, ClassifiesCraftedInput) {
    // The 9-byte name makes an 18-byte extension: 4 bytes of header, 2 of list length, 3 of entry
    // header, 9 of name. With the 2-byte extensions length after offset 75 the body is 95 bytes,
    // and 99 with its handshake header.
    const Bytes body = client_hello_body(sni_ext("a.example"));
    const Bytes full = hello_from_body(body);
    // The first record is 5 header bytes plus 30 handshake bytes, so prefix(two_records, 35) below
    // ends exactly at a record boundary, with the message still unfinished.
    const Bytes two_records = fragment(handshake(body), 30);
    // Body offsets with a 32-byte session id: session id length at 34,
    // cipher suites length at 67, compression length at 73, extensions at 75.
    const Bytes bare = client_hello_body(std::nullopt);  // 75 bytes, no extensions
    // The cuts of bare follow the offsets above. At 67 the body ends where the suites length
    // should start; at 71 two of the four suite bytes are missing; at 73 the suites are whole but
    // no compression length follows. Limits come in pairs: record length 0x4100 (16640) is
    // accepted and 0x4101 is not; handshake length 65532, which makes 65536 with its 4-byte
    // header, still waits, and 65533 is refused at once. Leftover bytes too short for another
    // extension or list entry are tolerated, whereas a length pointing past its container is an
    // error.
    const Case cases[] = {
        {"empty buffer", {}, need()},
        {"four bytes never decide", {22, 3, 1, 0}, need()},
        {"text request line", bytes_of("GET / HTTP/1.1\r\n"), bad()},
        {"SSL 2.0 style hello", {0x80, 0x2e, 0x01, 0x03, 0x01}, bad()},
        {"major version 2", {22, 2, 0, 0, 10}, bad()},
        {"record version 3.1", record(handshake(body), 22, 3, 1), name("a.example")},
        {"record version 3.3", record(handshake(body), 22, 3, 3), name("a.example")},
        {"record version 3.255", record(handshake(body), 22, 3, 255), name("a.example")},
        {"alert record", record({2, 40}, 21), bad()},
        {"record length 0", {22, 3, 1, 0, 0}, bad()},
        {"record length 16641", {22, 3, 1, 0x41, 0x01}, bad()},
        {"record length 16640 accepted", {22, 3, 1, 0x41, 0x00}, need()},
        {"ServerHello before it is complete", {22, 3, 3, 0, 100, 2, 0, 0}, bad()},
        {"handshake length 65533", record({1, 0, 0xff, 0xfd}), bad()},
        {"handshake length 65532 waits", record({1, 0, 0xff, 0xfc}), need()},
        {"record body incomplete", prefix(full, full.size() - 1), need()},
        {"record header incomplete after a record", concat({prefix(two_records, 35), {22, 3}}), need()},
        {"split over two records", two_records, name("a.example")},
        {"split over one-byte records", fragment(handshake(body), 1), name("a.example")},
        {"application data before completion", concat({prefix(two_records, 35), record({1, 2, 3}, 23)}), bad()},
        {"zero-length record between fragments", concat({prefix(two_records, 35), {22, 3, 1, 0, 0}}), bad()},
        {"bytes after the ClientHello", concat({full, record({0, 1, 2}, 23)}), name("a.example")},
        {"body shorter than 35", hello_from_body(Bytes(34, 0)), bad()},
        {"session id overruns body", hello_from_body(with_byte(prefix(bare, 35), 34, 1)), bad()},
        {"session id leaves no room for suites length", hello_from_body(prefix(bare, 67)), bad()},
        {"cipher suites overrun", hello_from_body(prefix(bare, 71)), bad()},
        {"cipher suites reach the end", hello_from_body(prefix(bare, 73)), bad()},
        {"compression methods overrun", hello_from_body(with_byte(bare, 73, 2)), bad()},
        {"no extensions", hello_from_body(bare), none()},
        {"empty session id, no extensions", hello_from_body(client_hello_body(std::nullopt, 0)), none()},
        {"one stray byte for extensions length", hello_from_body(concat({bare, {0}})), bad()},
        {"extensions length overruns body", hello_from_body(concat({bare, u16(10), Bytes(9, 0)})), bad()},
        {"bytes after the extensions block", hello_from_body(concat({body, {9, 9, 9}})), name("a.example")},
        {"extension data overruns block", hello_with_exts(concat({u16(5), u16(10), Bytes(9, 0)})), bad()},
        {"only other extensions", hello_with_exts(concat({extension(10, {0, 2, 0, 29}), extension(16, {})})), none()},
        {"stray bytes at the end of the block", hello_with_exts(concat({extension(10, {0, 0}), {0, 0, 0}})), none()},
        {"server_name after other extensions", hello_with_exts(concat({extension(10, {0, 0}), sni_ext("b.example")})),
         name("b.example")},
        {"server_name data shorter than 2", hello_with_exts(extension(0, {0})), bad()},
        {"empty server_name data", hello_with_exts(extension(0, {})), bad()},
        {"list length overruns data", hello_with_exts(extension(0, concat({u16(20), {0, 0, 1, 'a'}}))), bad()},
        {"name length overruns list", hello_with_exts(extension(0, concat({u16(4), {0, 0, 9, 'a'}}))), bad()},
        {"empty list", hello_with_exts(extension(0, u16(0))), none()},
        {"stray bytes in the list", hello_with_exts(extension(0, concat({u16(2), {0, 0}}))), none()},
        {"only non-host_name entries", hello_with_sni({{1, bytes_of("x")}, {7, {}}}), none()},
        {"non-host_name entry before host_name", hello_with_sni({{1, bytes_of("x")}, {0, bytes_of("c.example")}}),
         name("c.example")},
        {"two host_names: the first", hello_with_sni({{0, bytes_of("first.example")}, {0, bytes_of("second.example")}}),
         name("first.example")},
        {"later server_name extensions ignored",
         hello_with_exts(concat({extension(0, server_name_data({{1, bytes_of("x")}})), sni_ext("late.example")})),
         none()},
        {"empty host_name", hello_with_sni({{0, {}}}), bad()},
        {"invalid UTF-8 byte", hello_with_sni({{0, {'a', 0xff, 'b'}}}), bad()},
        {"overlong UTF-8", hello_with_sni({{0, {0xc0, 0xae}}}), bad()},
        {"UTF-8 surrogate", hello_with_sni({{0, {0xed, 0xa0, 0x80}}}), bad()},
        {"truncated UTF-8 sequence", hello_with_sni({{0, {'a', 0xe2, 0x82}}}), bad()},
        {"non-ASCII UTF-8 kept", hello_with_sni({{0, bytes_of("B\xc3\x9c" "cher.Example")}}),
         name("b\xc3\x9c" "cher.example")},
        {"upper case lowered", hello_with_sni({{0, bytes_of("WWW.Example.COM")}}), name("www.example.com")},
        {"trailing dot kept", hello_with_sni({{0, bytes_of("a.example.")}}), name("a.example.")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(scan_client_hello(c.input)), describe(c.expected)) << c.what;
        // Piece 1 stops at each byte, 3 and 7 straddle the 5-byte record and 4-byte handshake
        // headers at shifting places, and 4096 delivers these inputs in one go.
        for (std::size_t piece : {1, 3, 7, 4096}) expect_resumed_agrees(c.input, piece, c.what);
    }
}

// Feeds `stream` as it would arrive: every prefix ending at a record
// boundary, then one byte more at a time. Only the whole stream decides.
void expect_decided_only_when_complete(const Bytes& stream, const HelloScan& expected, const char* what) {
    EXPECT_EQ(describe(scan_client_hello(stream)), describe(expected)) << what << ": whole";
    const auto boundaries = record_boundaries(stream);
    ASSERT_FALSE(boundaries.empty()) << what;
    // Ensures that the stream ends on a record boundary. The loop below leaves out the last
    // boundary because it is the whole stream, already checked above.
    ASSERT_EQ(boundaries.back(), stream.size()) << what;
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        EXPECT_EQ(describe(scan_client_hello(prefix(stream, boundaries[i]))), "NeedMore")
            << what << ": records up to " << boundaries[i];
    }
    // Covers each strict prefix, the empty one included. It stops at the first early decision,
    // since the longer prefixes would probably repeat the same failure.
    for (std::size_t n = 0; n < stream.size(); ++n) {
        auto got = scan_client_hello(prefix(stream, n));
        if (got.kind != HelloScan::Kind::NeedMore) {
            ADD_FAILURE() << what << ": decided " << describe(got) << " after " << n << " of " << stream.size();
            break;
        }
    }
}

TEST(ScanClientHello, ReadsRealOpenSslClientHellos) {
    struct Real {
        const char* what;
        int version;            // 0: OpenSSL's default range
        const char* sni;        // nullptr: none sent
        std::size_t padding;    // with 512-byte records
        HelloScan expected;
        // Guards the setup itself: if the padded hello came out as a single record, the case would
        // pass without testing reassembly.
        std::size_t min_records;
    };
    const Real cases[] = {
        {"TLS 1.3 with SNI", TLS1_3_VERSION, "api.example.com", 0, name("api.example.com"), 1},
        {"TLS 1.2 with SNI", TLS1_2_VERSION, "Shop.Example.NET", 0, name("shop.example.net"), 1},
        {"TLS 1.3 without SNI", TLS1_3_VERSION, nullptr, 0, none(), 1},
        {"TLS 1.2 without SNI", TLS1_2_VERSION, nullptr, 0, none(), 1},
        {"padded over two records", 0, "padded.example", 700, name("padded.example"), 2},
    };
    for (const auto& c : cases) {
        ClientHelloOptions options;
        // One value for both ends pins the protocol version; 0 leaves OpenSSL's own range in
        // place.
        options.min_version = options.max_version = c.version;
        if (c.sni) options.server_name = c.sni;
        options.padding = c.padding;
        options.max_fragment = c.padding ? 512 : 0;
        const Bytes hello = openssl_client_hello(options);
        EXPECT_GE(record_boundaries(hello).size(), c.min_records) << c.what;
        expect_decided_only_when_complete(hello, c.expected, c.what);
        // Reframed into small records, the same message reads the same.
        const Bytes message = [&] {
            Bytes m;
            std::size_t at = 0;
            for (std::size_t end : record_boundaries(hello)) {
                m.insert(m.end(), hello.begin() + static_cast<long>(at + 5), hello.begin() + static_cast<long>(end));
                at = end;
            }
            return m;
        }();
        // Fragments of 97 bytes put the record boundaries at places unrelated to OpenSSL's own
        // framing, so fields get split across records.
        expect_decided_only_when_complete(fragment(message, 97), c.expected, c.what);
        expect_resumed_agrees(hello, 1, c.what);
        // One byte per record: the costliest framing a client can choose.
        expect_resumed_agrees(fragment(message, 1), 1, c.what);
    }
}

TEST(OfferedAlpn, ReadsTheClientsProtocolsAndNothingFromMalformedLists) {
    ClientHelloOptions options;
    options.server_name = "api.example.com";
    options.alpn = {"h2", "http/1.1"};
    const Bytes real = openssl_client_hello(options);
    const std::vector<std::string> both = {"h2", "http/1.1"};
    EXPECT_EQ(offered_alpn(real), both);
    // options keeps its earlier settings from here on, so the hello without ALPN below is padded
    // and split as well. real was built before and is still the small hello.
    options.padding = 700;
    options.max_fragment = 512;
    EXPECT_EQ(offered_alpn(openssl_client_hello(options)), both) << "over two records";
    options.alpn = {};
    EXPECT_TRUE(offered_alpn(openssl_client_hello(options)).empty()) << "no ALPN extension";
    EXPECT_TRUE(offered_alpn(prefix(real, real.size() - 1)).empty()) << "incomplete hello";

    const Bytes sni = extension(0, server_name_data({{0, bytes_of("a.example")}}));
    // ALPN (type 16) goes before server_name, so the scan has to get past the malformed list to
    // reach the name. The extension's own length is correct; the damage is inside its data.
    auto hello = [&](const Bytes& alpn_data) {
        return record(handshake(client_hello_body(concat({extension(16, alpn_data), sni}))));
    };
    // One bad entry voids the whole list: in "empty name" the 4 list bytes are a zero length
    // followed by a well-formed "h2", and still nothing is returned. In "name running past the
    // list" the entry claims 5 bytes where 2 are left.
    const struct {
        const char* what;
        Bytes data;
        std::vector<std::string> expected;
    } cases[] = {
        {"one protocol", concat({u16(3), {2}, bytes_of("h2")}), {"h2"}},
        {"list longer than the extension", concat({u16(9), {2}, bytes_of("h2")}), {}},
        {"name running past the list", concat({u16(3), {5}, bytes_of("h2")}), {}},
        {"empty name", concat({u16(4), {0, 2}, bytes_of("h2")}), {}},
        {"one byte only", {0}, {}},
        {"empty list", u16(0), {}},
    };
    for (const auto& c : cases) {
        const Bytes h = hello(c.data);
        EXPECT_EQ(offered_alpn(h), c.expected) << c.what;
        // The server name is read whatever the ALPN list holds.
        EXPECT_EQ(describe(scan_client_hello(h)), "ServerName(a.example)") << c.what;
    }
}

}  // namespace
}  // namespace vellumgate
