// TLS bytes for tests: hand-built records and ClientHellos, and real
// ClientHellos produced by OpenSSL's own client over memory BIOs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumgate::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes u16(std::size_t v);

// One TLS record: type, version major.minor, 16-bit length, body.
Bytes record(const Bytes& body, std::uint8_t type = 22, std::uint8_t major = 3, std::uint8_t minor = 1);
// A handshake message: type, 24-bit length, body.
Bytes handshake(const Bytes& body, std::uint8_t type = 1);
// Cuts a handshake message into consecutive handshake records of at most
// `fragment` body bytes each.
Bytes fragment(const Bytes& message, std::size_t fragment);
// Offsets at which each record of `stream` ends (walks the record headers).
std::vector<std::size_t> record_boundaries(const Bytes& stream);

// An extension: type, 16-bit length, data.
Bytes extension(std::uint16_t type, const Bytes& data);
// server_name extension data from (name type, name bytes) entries.
Bytes server_name_data(const std::vector<std::pair<std::uint8_t, Bytes>>& entries);
// A ClientHello body with a session id of `session_id_len` bytes, two cipher
// suites, the null compression method and, when given, the extensions block.
Bytes client_hello_body(std::optional<Bytes> extensions, std::size_t session_id_len = 32);
// A complete single-record ClientHello carrying one host_name.
Bytes hello_with_name(std::string_view host);

struct ClientHelloOptions {
    int min_version = 0;  // 0: OpenSSL's default
    int max_version = 0;
    std::optional<std::string> server_name;
    std::size_t padding = 0;         // bytes of an extra extension (type 0xffa5)
    std::size_t max_fragment = 0;    // record body limit (0: OpenSSL's default)
    std::vector<std::string> alpn{};  // protocols offered, in order (none: no ALPN extension)
};
// The bytes an OpenSSL client sends first: its ClientHello record(s).
Bytes openssl_client_hello(const ClientHelloOptions& options);

}  // namespace vellumgate::testing
