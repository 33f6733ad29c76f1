// Recognising a TLS ClientHello in a connection's first bytes and taking out
// its server name. Pure code over a byte span: no I/O, no Asio, so the fuzz
// target builds it on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellumgate {

// Largest TLS record body accepted while scanning (2^14 + 256).
inline constexpr std::size_t MAX_RECORD_BODY = 16640;
// Largest ClientHello handshake body accepted.
inline constexpr std::size_t MAX_HANDSHAKE_BODY = 65532;

struct HelloScan {
    enum class Kind {
        NeedMore,        // a valid beginning: read more
        NotClientHello,  // not (or not a well-formed) TLS ClientHello
        ServerName,      // a complete ClientHello; `server_name` may be absent
    };
    Kind kind = Kind::NeedMore;
    // The first host_name, ASCII letters lowercased; only for ServerName.
    std::optional<std::string> server_name;

    static HelloScan need_more() { return {Kind::NeedMore, std::nullopt}; }
    static HelloScan not_client_hello() { return {Kind::NotClientHello, std::nullopt}; }
    static HelloScan name(std::optional<std::string> n) { return {Kind::ServerName, std::move(n)}; }
    bool operator==(const HelloScan&) const = default;
};

// Scans everything buffered so far, from its first byte. Keeps no state
// between calls and never reads outside `buffered`.
HelloScan scan_client_hello(std::span<const std::uint8_t> buffered);

// The protocols the ClientHello at the start of `buffered` offers in its
// ALPN extension (the first one), in the client's order. Empty when the hello is
// incomplete or not one, has no such extension, or its list is malformed.
std::vector<std::string> offered_alpn(std::span<const std::uint8_t> buffered);

// The same scan, resumed: fed the growing buffer after every read, it reads
// only the bytes it has not seen, so a ClientHello trickled in tiny pieces
// costs linear work. Every call returns what scan_client_hello would return
// over the same bytes. `buffered` must extend what the last call saw.
class ClientHelloScanner {
public:
    HelloScan feed(std::span<const std::uint8_t> buffered);
    // The fewest further bytes after which the result can change (at least
    // 1), once feed() returned NeedMore for `buffered_size` bytes.
    std::size_t bytes_needed(std::size_t buffered_size) const;
    // The fewest further bytes after which the handshake message can be
    // whole (at least 1): its missing body, plus a record header when the
    // current record ends first. A result can come sooner than this only
    // from framing a real client never sends (a record of another type in
    // the middle of the message), so a reader may wait for this many bytes
    // once a hello has shown it is being trickled.
    std::size_t bytes_to_whole_message(std::size_t buffered_size) const;

private:
    std::vector<std::uint8_t> message_;  // the handshake message so far
    std::size_t offset_ = 0;             // first byte of the buffer not yet read
    std::size_t record_left_ = 0;        // body bytes of the current record still to come; 0: a header is next
};

}  // namespace vellumgate
