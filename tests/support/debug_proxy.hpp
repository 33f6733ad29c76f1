// The real binary at DEBUG with a metrics port, and a reader of single
// samples of its metrics document: the fixture of the process-level tests
// that count what the proxy did.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "support/loopback.hpp"
#include "support/proxy_process.hpp"

namespace vellumgate::testing {

struct DebugProxy {
    std::unique_ptr<ProxyProcess> process;
    std::uint16_t port = 0;
    std::uint16_t metrics_port = 0;

    explicit DebugProxy(std::map<std::string, std::string> env) {
        env.emplace("METRICS_LISTEN", "127.0.0.1:0");
        env.emplace("VELLUMGATE_LOG", "debug");
        env.emplace("NO_COLOR", "1");
        process = ProxyProcess::start(std::move(env));
        port = process->port();
        metrics_port = process->metrics_port();
    }

    // The value of one sample of the metrics document, -1 when absent.
    long metric(const std::string& sample) const {
        Fd c = connect_loopback(metrics_port);
        send_all(c.get(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string doc = read_to_end(c.get(), Clock::now() + kWait).text();
        const auto at = doc.find("\n" + sample + " ");
        if (at == std::string::npos) return -1;
        return std::stol(doc.substr(at + sample.size() + 2));
    }
};

}  // namespace vellumgate::testing
