/*
 * Builds TLS wire bytes for tests in two ways. The hand-built way works from the inside out:
 * extension data goes into a ClientHello body, that into a handshake message, and that into one or
 * more records, with each layer prefixing the length of the finished bytes it wraps. The other way
 * runs an OpenSSL client over memory BIOs and returns what it writes before any server answer.
 */
#include "support/tls_bytes.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>

namespace vellumgate::testing {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Big-endian; 300 becomes 01 2c. Higher bits are dropped without an error, so 65536 becomes 00 00.
Bytes u16(std::size_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

Bytes record(const Bytes& body, std::uint8_t type, std::uint8_t major, std::uint8_t minor) {
    return concat({{type, major, minor}, u16(body.size()), body});
}

Bytes handshake(const Bytes& body, std::uint8_t type) {
    const std::size_t n = body.size();
    return concat({{type, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                    static_cast<std::uint8_t>(n)},
                   body});
}

// A 40000-byte message with size 16000 gives bodies of 16000, 16000 and 8000 bytes. An empty
// message gives no record; size must be above zero because the offset advances by it.
Bytes fragment(const Bytes& message, std::size_t size) {
    Bytes out;
    for (std::size_t at = 0; at < message.size(); at += size) {
        const std::size_t n = std::min(size, message.size() - at);
        auto r = record(Bytes(message.begin() + at, message.begin() + at + n));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

std::vector<std::size_t> record_boundaries(const Bytes& stream) {
    std::vector<std::size_t> out;
    std::size_t at = 0;
    while (at + 5 <= stream.size()) {
        // Five header bytes plus the length in bytes 3 and 4: a 32-byte body ends at 37. A record
        // cut short at the end of the stream is not reported.
        at += 5 + ((std::size_t{stream[at + 3]} << 8) | stream[at + 4]);
        if (at > stream.size()) break;
        out.push_back(at);
    }
    return out;
}

Bytes extension(std::uint16_t type, const Bytes& data) { return concat({u16(type), u16(data.size()), data}); }

Bytes server_name_data(const std::vector<std::pair<std::uint8_t, Bytes>>& entries) {
    Bytes list;
    for (const auto& [type, name] : entries) {
        auto e = concat({{type}, u16(name.size()), name});
        list.insert(list.end(), e.begin(), e.end());
    }
    return concat({u16(list.size()), list});
}

// Without extensions the block's length field is left out too, whereas an empty block still writes
// 00 00.
Bytes client_hello_body(std::optional<Bytes> extensions, std::size_t session_id_len) {
    Bytes body{3, 3};
    body.resize(2 + 32, 0x5a);
    body.push_back(static_cast<std::uint8_t>(session_id_len));
    body.resize(body.size() + session_id_len, 0x11);
    body = concat({body, u16(4), {0x13, 0x01, 0xc0, 0x2f}, {1, 0}});
    if (extensions) body = concat({body, u16(extensions->size()), *extensions});
    return body;
}

Bytes hello_with_name(std::string_view host) {
    return record(handshake(client_hello_body(extension(0, server_name_data({{0, bytes_of(host)}})))));
}

namespace {

int add_padding(SSL*, unsigned int, const unsigned char** out, size_t* outlen, int*, void* arg) {
    // The pointer is only lent to OpenSSL, so no free callback is registered; returning 1 includes
    // the extension.
    auto* data = static_cast<Bytes*>(arg);
    *out = data->data();
    *outlen = data->size();
    return 1;
}

}  // namespace

Bytes openssl_client_hello(const ClientHelloOptions& options) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) throw std::runtime_error("SSL_CTX_new");
    if (options.min_version) SSL_CTX_set_min_proto_version(ctx.get(), options.min_version);
    if (options.max_version) SSL_CTX_set_max_proto_version(ctx.get(), options.max_version);
    // Must outlive the handshake, because the callback receives its address.
    Bytes padding(options.padding, 0);
    if (options.padding) {
        SSL_CTX_add_client_custom_ext(ctx.get(), 0xffa5, add_padding, nullptr, &padding, nullptr, nullptr);
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl) throw std::runtime_error("SSL_new");
    if (options.max_fragment) SSL_set_max_send_fragment(ssl.get(), options.max_fragment);
    if (!options.alpn.empty()) {
        Bytes wire;
        for (const std::string& p : options.alpn) {
            // ALPN wire form is a length byte before each name: h2 becomes 02 68 32.
            wire.push_back(static_cast<std::uint8_t>(p.size()));
            wire.insert(wire.end(), p.begin(), p.end());
        }
        SSL_set_alpn_protos(ssl.get(), wire.data(), static_cast<unsigned>(wire.size()));
    }
    if (options.server_name) SSL_set_tlsext_host_name(ssl.get(), options.server_name->c_str());
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), rbio, wbio);  // the SSL object owns both BIOs from here
    SSL_set_connect_state(ssl.get());
    SSL_do_handshake(ssl.get());  // wants to read the ServerHello; the ClientHello is written
    char* data = nullptr;
    long n = BIO_get_mem_data(wbio, &data);
    // The handshake stops short even when all goes well, so an empty write BIO is the sign of
    // failure.
    if (n <= 0) throw std::runtime_error("OpenSSL client wrote no ClientHello");
    // Copied here because the BIO, freed with ssl, owns the memory.
    return Bytes(data, data + n);
}

}  // namespace vellumgate::testing
