// The access log's own CPU cost per record, without the noise of whole
// connections: formats the record of a terminated connection (text and
// JSON) and queues it to a writer thread writing to /dev/null, as the proxy
// does at each connection's end. Prints the process CPU time (all threads,
// the writer's write(2) calls included), the formatting alone, the wall
// time per record, and the bytes of one record.
//
//   access_record_bench [records]
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "common/line_queue.hpp"
#include "common/log.hpp"
#include "proxy/access_log.hpp"

namespace {

using namespace vellumgate;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

ConnectionFacts sample_facts(const std::string& upstream) {
    ConnectionFacts f;
    f.peer = {asio::ip::make_address("203.0.113.7"), 51234};
    f.sni = "www.example.com";
    f.route = 0;
    f.mode = ConnectionFacts::Mode::Terminate;
    f.upstream = upstream;
    f.upstream_address = asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 8080};
    f.tls_version = "TLSv1.3";
    f.tls_cipher = "TLS_AES_128_GCM_SHA256";
    f.alpn = "http/1.1";
    f.sign_time = std::chrono::microseconds(1874);
    f.bytes_in = 517;
    f.bytes_out = 20481;
    f.end = ConnectionFacts::End::Closed;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const long records = argc > 1 ? std::atol(argv[1]) : 200000;
    log::init(log::Filter::info(), false);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::string upstream = "127.0.0.1:8080";
    const ConnectionFacts facts = sample_facts(upstream);
    const auto started = std::chrono::steady_clock::now();
    for (log::Format format : {log::Format::Text, log::Format::Json}) {
        AccessLog::Settings settings{format, 1, false};
        auto queue = std::make_shared<LineQueue>(null_fd, ACCESS_QUEUE_BYTES);
        AccessLog access(settings, queue);
        const std::size_t bytes = access_record_line(facts, 0, std::chrono::microseconds(1000), settings).size() + 1;
        // The record's formatting alone, on this thread.
        const double format0 = cpu_seconds();
        std::size_t sink = 0;
        for (long i = 0; i < records; ++i)
            sink += access_record_line(facts, i, std::chrono::microseconds(1000), settings).size();
        const double formatting = cpu_seconds() - format0;
        if (sink == 0) return 1;

        const double cpu0 = cpu_seconds();
        const auto wall0 = std::chrono::steady_clock::now();
        for (long i = 0; i < records; ++i) access.record(facts, started);
        access.close();
        const double cpu = cpu_seconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double n = static_cast<double>(records);
        fmt::print("{:<5} {:>6.0f} ns CPU/record (formatting {:>5.0f})  {:>6.0f} ns wall/record  {:>4} bytes/record  "
                   "dropped {}\n",
                   format == log::Format::Json ? "json" : "text", cpu / n * 1e9, formatting / n * 1e9, wall / n * 1e9, bytes,
                   access.dropped());
    }
    return 0;
}
