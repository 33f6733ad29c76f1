// Pieces for driving the real proxy binary: a TLS client made of OpenSSL's
// own client code, and a scrape of the counters (the upstream is
// support/tcp_upstream.hpp).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include <atomic>
#include <csignal>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "common/openssl_ptr.hpp"
#include "support/process.hpp"
#include "support/proxy_process.hpp"
#include "support/tcp_upstream.hpp"

namespace vellumgate::testing {

// The proxy with the metrics endpoint and DEBUG lines (tests add their
// routes), started and waited for.
inline std::unique_ptr<ProxyProcess> start_proxy(ProxyProcess::Env env, std::optional<std::string> cpus = {}) {
    env.emplace("METRICS_LISTEN", "127.0.0.1:0");
    env.emplace("NO_COLOR", "1");
    env.emplace("VELLUMGATE_LOG", "debug");
    auto proxy = ProxyProcess::start(std::move(env), {.cpu_list = std::move(cpus)});
    if (proxy->metrics_port() == 0) throw std::runtime_error("proxy logged no metrics listener:\n" + proxy->output());
    return proxy;
}

// A connected client socket (a plain descriptor for OpenSSL) with 20 s send
// and receive timeouts; -1 when the connect fails.
inline int connect_client(std::uint16_t port) {
    // A proxy that drops a connection must fail the test's write, not kill it.
    std::signal(SIGPIPE, SIG_IGN);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

struct TlsClientResult {
    bool ok = false;
    std::string error;
    int version = 0;
    int peer_sig_nid = 0;  // SSL_get_peer_signature_type_nid
    int peer_md_nid = 0;
    std::string reply;
};

// One TLS connection through the proxy: handshake, send `request`, read
// until the reply holds `expect_bytes` bytes or the stream ends.
inline TlsClientResult tls_roundtrip(std::uint16_t port, int version, const std::string& sigalgs,
                                     const std::string& request, std::size_t expect_bytes) {
    TlsClientResult out;
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (version) {
        SSL_CTX_set_min_proto_version(ctx.get(), version);
        SSL_CTX_set_max_proto_version(ctx.get(), version);
    }
    if (!sigalgs.empty()) SSL_CTX_set1_sigalgs_list(ctx.get(), sigalgs.c_str());
    int fd = connect_client(port);
    if (fd < 0) {
        out.error = "connect failed";
        return out;
    }
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    if (SSL_connect(ssl.get()) != 1) {
        out.error = drain_openssl_errors();
        ::close(fd);
        return out;
    }
    out.ok = true;
    out.version = SSL_version(ssl.get());
    SSL_get_peer_signature_type_nid(ssl.get(), &out.peer_sig_nid);
    SSL_get_peer_signature_nid(ssl.get(), &out.peer_md_nid);
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char buf[4096];
    for (int i = 0; i < 1000 && out.reply.size() < expect_bytes; ++i) {
        int n = SSL_read(ssl.get(), buf, sizeof(buf));
        if (n <= 0) break;
        out.reply.append(buf, static_cast<std::size_t>(n));
    }
    SSL_shutdown(ssl.get());
    ::close(fd);
    return out;
}

// The body of GET /metrics.
inline std::string scrape(std::uint16_t port) {
    int fd = connect_client(port);
    if (fd < 0) return {};
    std::string req = "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        resp.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return resp;
}

// The value of the first sample whose line starts with `name` followed by
// "{" or " " (one route per test proxy).
inline std::optional<double> metric(const std::string& doc, const std::string& name) {
    for (const auto& line : testing::split_lines(doc)) {
        if (line.rfind(name, 0) != 0 || line.size() <= name.size()) continue;
        char next = line[name.size()];
        // A name with labels selects by prefix; a bare name needs its end.
        if (name.find('{') == std::string::npos && next != '{' && next != ' ') continue;
        return std::stod(line.substr(line.rfind(' ') + 1));
    }
    return std::nullopt;
}

// Waits until the metric reaches `at_least` (counters settle just after the
// client sees its bytes). The process announces no event when a counter
// moves, so this polls the endpoint, bounded in time.
inline std::optional<double> wait_metric(std::uint16_t port, const std::string& name, double at_least) {
    std::optional<double> v;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        v = metric(scrape(port), name);
        if (v && *v >= at_least) return v;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return v;
}

}  // namespace vellumgate::testing
