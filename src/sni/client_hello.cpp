#include "sni/client_hello.hpp"

#include <algorithm>

#include <vector>

#include "common/utf8.hpp"

namespace vellumgate {
namespace {

// Bounds-checked big-endian reads: callers compare every length with what
// remains before calling these.
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
std::uint32_t be24(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at + 2];
}

// server_name extension data:
//
//   off  len  field
//   0    2    server name list length N (N + 2 <= extension length)
//   2    N    entries, each:  name type (1)  name length K (2)  name (K)
//
// The first host_name entry (type 0) decides; other entry types are skipped.
HelloScan parse_server_name(std::span<const std::uint8_t> ext) {
    if (ext.size() < 2) return HelloScan::not_client_hello();
    const std::size_t n = be16(ext, 0);
    if (n + 2 > ext.size()) return HelloScan::not_client_hello();
    const auto list = ext.subspan(2, n);
    std::size_t pos = 0;
    while (list.size() - pos >= 3) {
        const std::uint8_t type = list[pos];
        const std::size_t k = be16(list, pos + 1);
        if (k > list.size() - pos - 3) return HelloScan::not_client_hello();
        const auto name = list.subspan(pos + 3, k);
        pos += 3 + k;
        if (type != 0) continue;
        if (k == 0 || !is_valid_utf8(as_text(name))) return HelloScan::not_client_hello();
        std::string lowered(name.begin(), name.end());
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return HelloScan::name(std::move(lowered));
    }
    return HelloScan::name(std::nullopt);
}

// ClientHello handshake body (L bytes):
//
//   off        len  field
//   0          2    legacy version        (not inspected)
//   2          32   random                (not inspected)
//   34         1    session id length S
//   35         S    session id
//   35+S       2    cipher suites length C
//   37+S       C    cipher suites         (not inspected)
//   P=37+S+C   1    compression methods length M   (requires P < L)
//   P+1        M    compression methods
//   E=P+1+M    2    extensions length T   (E = L: no extensions at all)
//   E+2        T    extensions, each:  type (2)  length X (2)  data (X)
//
// Bytes after the extensions block are ignored.
// The extensions block of a ClientHello body (empty when the body ends after
// the compression methods); nothing when the body is malformed.
std::optional<std::span<const std::uint8_t>> extensions_block(std::span<const std::uint8_t> body) {
    const std::size_t l = body.size();
    if (l < 35) return std::nullopt;
    const std::size_t s = body[34];
    if (37 + s > l) return std::nullopt;
    const std::size_t c = be16(body, 35 + s);
    const std::size_t p = 37 + s + c;
    if (p >= l) return std::nullopt;
    const std::size_t m = body[p];
    const std::size_t e = p + 1 + m;
    if (e > l) return std::nullopt;
    if (e == l) return std::span<const std::uint8_t>();
    if (e + 2 > l) return std::nullopt;
    const std::size_t t = be16(body, e);
    if (e + 2 + t > l) return std::nullopt;
    return body.subspan(e + 2, t);
}

HelloScan parse_client_hello(std::span<const std::uint8_t> body) {
    const auto exts = extensions_block(body);
    if (!exts) return HelloScan::not_client_hello();
    std::size_t pos = 0;
    while (exts->size() - pos >= 4) {
        const std::uint32_t type = be16(*exts, pos);
        const std::size_t x = be16(*exts, pos + 2);
        if (x > exts->size() - pos - 4) return HelloScan::not_client_hello();
        const auto data = exts->subspan(pos + 4, x);
        pos += 4 + x;
        if (type == 0) return parse_server_name(data);
    }
    return HelloScan::name(std::nullopt);
}

// application_layer_protocol_negotiation extension data:
//
//   off  len  field
//   0    2    protocol name list length N (N + 2 <= extension length)
//   2    N    entries, each:  name length K (1..255)  name (K)
//
// A malformed list offers nothing.
std::vector<std::string> parse_alpn(std::span<const std::uint8_t> ext) {
    std::vector<std::string> out;
    if (ext.size() < 2) return out;
    const std::size_t n = be16(ext, 0);
    if (n + 2 > ext.size()) return out;
    const auto list = ext.subspan(2, n);
    std::size_t pos = 0;
    while (pos < list.size()) {
        const std::size_t k = list[pos];
        if (k == 0 || k > list.size() - pos - 1) return {};
        const auto name = list.subspan(pos + 1, k);
        out.emplace_back(name.begin(), name.end());
        pos += 1 + k;
    }
    return out;
}

enum class Framing { NeedMore, NotClientHello, Complete };

// Reassembles the handshake message from the records at the start of
// `buffered` into `message`. Complete: `message` holds the 4-byte handshake
// header and at least the whole body.
Framing reassemble(std::span<const std::uint8_t> buffered, std::vector<std::uint8_t>& message) {
    std::size_t offset = 0;
    while (true) {
        if (message.size() >= 4) {
            const std::size_t l = be24(message, 1);
            if (l > MAX_HANDSHAKE_BODY) return Framing::NotClientHello;
            if (message.size() >= l + 4) return Framing::Complete;
        }
        if (buffered.size() - offset < 5) return Framing::NeedMore;
        const auto header = buffered.subspan(offset, 5);
        if (header[0] != 22 || header[1] != 3) return Framing::NotClientHello;
        const std::size_t r = be16(header, 3);
        if (r == 0 || r > MAX_RECORD_BODY) return Framing::NotClientHello;

        const std::size_t available = buffered.size() - offset - 5;
        const std::size_t take = r < available ? r : available;
        const auto body = buffered.subspan(offset + 5, take);
        message.insert(message.end(), body.begin(), body.end());
        if (!message.empty() && message[0] != 1) return Framing::NotClientHello;
        offset = take == r ? offset + 5 + r : buffered.size();
    }
}

}  // namespace

// Records carrying the handshake message:
//
//   off  len  field
//   0    1    content type: 22 (handshake), anything else is not TLS
//   1    1    major version: 3
//   2    1    minor version (not inspected)
//   3    2    body length R: 1..16640
//   5    R    body: the next R bytes of the handshake stream
//
// The handshake stream, reassembled from the record bodies in order:
//
//   0    1    handshake type: 1 (ClientHello)
//   1    3    body length L: at most 65532
//   4    L    ClientHello body (parse_client_hello)
HelloScan scan_client_hello(std::span<const std::uint8_t> buffered) {
    std::vector<std::uint8_t> message;
    switch (reassemble(buffered, message)) {
        case Framing::NeedMore: return HelloScan::need_more();
        case Framing::NotClientHello: return HelloScan::not_client_hello();
        case Framing::Complete: break;
    }
    return parse_client_hello(std::span(message).subspan(4, be24(message, 1)));
}

std::vector<std::string> offered_alpn(std::span<const std::uint8_t> buffered) {
    std::vector<std::uint8_t> message;
    if (reassemble(buffered, message) != Framing::Complete) return {};
    const auto exts = extensions_block(std::span(message).subspan(4, be24(message, 1)));
    if (!exts) return {};
    std::size_t pos = 0;
    while (exts->size() - pos >= 4) {
        const std::uint32_t type = be16(*exts, pos);
        const std::size_t x = be16(*exts, pos + 2);
        if (x > exts->size() - pos - 4) return {};
        if (type == 16) return parse_alpn(exts->subspan(pos + 4, x));
        pos += 4 + x;
    }
    return {};
}

HelloScan ClientHelloScanner::feed(std::span<const std::uint8_t> buffered) {
    while (true) {
        if (message_.size() >= 4) {
            const std::size_t l = be24(message_, 1);
            if (l > MAX_HANDSHAKE_BODY) return HelloScan::not_client_hello();
            if (message_.size() >= l + 4) return parse_client_hello(std::span(message_).subspan(4, l));
        }
        if (record_left_ == 0) {
            if (buffered.size() - offset_ < 5) return HelloScan::need_more();
            const auto header = buffered.subspan(offset_, 5);
            if (header[0] != 22 || header[1] != 3) return HelloScan::not_client_hello();
            const std::size_t r = be16(header, 3);
            if (r == 0 || r > MAX_RECORD_BODY) return HelloScan::not_client_hello();
            record_left_ = r;
            offset_ += 5;
        } else if (offset_ == buffered.size()) {
            return HelloScan::need_more();
        }
        const std::size_t available = buffered.size() - offset_;
        const std::size_t take = record_left_ < available ? record_left_ : available;
        const auto body = buffered.subspan(offset_, take);
        message_.insert(message_.end(), body.begin(), body.end());
        offset_ += take;
        record_left_ -= take;
        if (!message_.empty() && message_[0] != 1) return HelloScan::not_client_hello();
    }
}

std::size_t ClientHelloScanner::bytes_needed(std::size_t buffered_size) const {
    const std::size_t unread = buffered_size - offset_;
    // The next header decides something as soon as it is whole.
    if (record_left_ == 0) return unread < 5 ? 5 - unread : 1;
    // Within a record: the first byte (its type), the fourth (its length),
    // or the end of the message, whichever comes next; if the record ends
    // first, the next header must follow as well.
    std::size_t target;
    if (message_.empty()) {
        target = 1;
    } else if (message_.size() < 4) {
        target = 4 - message_.size();
    } else {
        const std::size_t whole = be24(message_, 1) + 4;
        target = whole > message_.size() ? whole - message_.size() : 1;
    }
    return target <= record_left_ ? target : record_left_ + 5;
}

std::size_t ClientHelloScanner::bytes_to_whole_message(std::size_t buffered_size) const {
    // Until the message's length is known, the next step is all there is.
    if (message_.size() < 4) return bytes_needed(buffered_size);
    const std::size_t whole = be24(message_, 1) + 4;
    if (whole <= message_.size()) return 1;
    const std::size_t missing = whole - message_.size();
    const std::size_t unread = buffered_size - offset_;
    if (record_left_ >= missing) return missing;
    // The rest comes in at least one more record, whose header is missing
    // too (less what of it is buffered: after NeedMore, under 5 bytes).
    const std::size_t header_missing = record_left_ > 0 ? 5 : 5 - std::min<std::size_t>(unread, 5);
    return missing + header_missing;
}

}  // namespace vellumgate
