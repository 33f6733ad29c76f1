// TLS bulk download client for loopback benchmarks of terminating proxies.
//
//   tls_bulk --connect 127.0.0.1:PORT --bytes N [--sni NAME]
//            [--cipher TLS_AES_128_GCM_SHA256] [--timeout S]
//
// One TLS 1.3 connection offering only the given cipher suite: the client
// sends the line "N\n" through the proxy to a source upstream, which answers
// with N bytes; the client reads them to the last byte, then closes. Prints
// "bytes N seconds S cipher NAME". The bytes flow from the upstream to the
// client, so the proxy reads plain TCP and encrypts, as it does for the
// responses that make up most of a reverse proxy's traffic.
//
// Blocking sockets, one thread, one record per SSL_read: the client's work
// is OpenSSL's AES-GCM decryption, about what the proxy's encryption costs,
// so it keeps pace with any of the proxies on a two-core loopback run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tls_bulk: %s\n", what.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

template <class T>
T number(std::string_view name, std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) fail("bad value for " + std::string(name));
    return value;
}

struct Options {
    sockaddr_in target{};
    std::string sni = "localhost";
    std::string cipher = "TLS_AES_128_GCM_SHA256";
    unsigned long long bytes = 0;
    int timeout = 120;
};

Options parse(int argc, char** argv) {
    Options o;
    bool have_target = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view arg = argv[i], value = argv[i + 1];
        if (arg == "--connect") {
            // Only 127.0.0.0/8: a load generator never points beyond this machine.
            auto colon = value.rfind(':');
            std::string host(value.substr(0, colon == std::string_view::npos ? 0 : colon));
            o.target.sin_family = AF_INET;
            if (colon == std::string_view::npos || inet_pton(AF_INET, host.c_str(), &o.target.sin_addr) != 1 ||
                (ntohl(o.target.sin_addr.s_addr) >> 24) != 127)
                fail("--connect needs 127.x.x.x:PORT");
            o.target.sin_port = htons(number<std::uint16_t>("--connect port", value.substr(colon + 1)));
            have_target = true;
        } else if (arg == "--sni") {
            o.sni = value;
        } else if (arg == "--cipher") {
            o.cipher = value;
        } else if (arg == "--bytes") {
            o.bytes = number<unsigned long long>(arg, value);
        } else if (arg == "--timeout") {
            o.timeout = number<int>(arg, value);
        } else {
            fail("unknown option " + std::string(arg));
        }
    }
    if (!have_target || o.bytes == 0 || o.timeout <= 0 || o.timeout > 3600)
        fail("usage: tls_bulk --connect 127.0.0.1:PORT --bytes N [--sni NAME] [--cipher SUITE] [--timeout S]");
    return o;
}

template <auto F>
struct Free {
    template <class T>
    void operator()(T* p) const { F(p); }
};

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx.get(), o.cipher.c_str()) != 1)
        fail("client context for " + o.cipher);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // test certificates are self-signed

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    timeval bound{o.timeout, 0};  // every blocking call ends within the timeout
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&o.target), sizeof o.target) != 0)
        fail(std::string("connect: ") + std::strerror(errno));

    std::unique_ptr<SSL, Free<SSL_free>> ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) fail("SSL_new");
    SSL_set_tlsext_host_name(ssl.get(), o.sni.c_str());
    if (SSL_connect(ssl.get()) != 1) fail("handshake");

    const auto start = std::chrono::steady_clock::now();
    const std::string request = std::to_string(o.bytes) + "\n";
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
        fail("write the request");
    std::vector<char> buffer(16 * 1024);  // a whole record
    unsigned long long got = 0;
    const auto deadline = start + std::chrono::seconds(o.timeout);
    while (got < o.bytes) {
        if (std::chrono::steady_clock::now() > deadline) fail("not done within the timeout");
        int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) fail("read after " + std::to_string(got) + " bytes");
        got += static_cast<unsigned long long>(n);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("bytes %llu seconds %.3f cipher %s\n", got, seconds, SSL_get_cipher_name(ssl.get()));
    SSL_shutdown(ssl.get());
    ssl.reset();
    ::close(fd);
    return got == o.bytes ? 0 : 1;
}
