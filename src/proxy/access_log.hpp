// The access log: one record per client connection when it ends, at INFO
// under its own target, in text or JSON like every other log line:
//
//   2026-12-17T21:30:00.123456Z  INFO vellumgate::access: connection start=2026-12-17T21:29:59.100000Z
//     duration_ms=1023.456 peer=127.0.0.1:5000 sni="a.example" route=0 mode=terminate upstream=127.0.0.1:9000
//     tls_version=TLSv1.3 tls_cipher=TLS_AES_128_GCM_SHA256 resumed=false sign_ms=1.234 bytes_in=100
//     bytes_out=2000 end=closed
//
// (one line). Fields a connection never got to are left out; the README's
// "Access log" lists them and the end words.
//
// A worker never waits for the output: records go through a bounded queue to
// a writer thread (common/line_queue.hpp); a record that does not fit is
// dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/line_queue.hpp"
#include "common/log.hpp"
#include "proxy/connection_facts.hpp"

namespace vellumgate {

inline constexpr std::string_view ACCESS_TARGET = "vellumgate::access";
// A server name is written up to this many bytes (a DNS name has at most
// 253); a longer one is cut there and the record says `sni_truncated=true`.
inline constexpr std::size_t ACCESS_SNI_MAX_BYTES = 255;
// Records queued and not yet written, at most.
inline constexpr std::size_t ACCESS_QUEUE_BYTES = 1 << 20;

class AccessLog {
public:
    struct Settings {
        log::Format format = log::Format::Text;
        std::uint64_t sample_every = 1;  // one connection in this many gets a record
        bool color = false;              // text only
    };

    // Writes to standard output through its own queue.
    explicit AccessLog(Settings settings);
    // Writes through `out` (tests).
    AccessLog(Settings settings, std::shared_ptr<LineQueue> out);

    // A connection accepted at `started` has ended: it counts for the
    // sampling, and a sampled one's record is queued when the target is
    // enabled at INFO. Any thread; never waits.
    void record(const ConnectionFacts& facts, std::chrono::steady_clock::time_point started);

    // Records dropped because the queue was full or the output failed.
    std::uint64_t dropped() const { return out_->dropped(); }
    // Writes out what is queued (bounded wait) and stops the writer.
    void close() { out_->close(); }

private:
    Settings settings_;
    std::shared_ptr<LineQueue> out_;
    std::atomic<std::uint64_t> ended_{0};
};

// The record's line, without its newline: ended at `end_micros` (Unix
// microseconds) after `duration`.
std::string access_record_line(const ConnectionFacts& facts, long long end_micros, std::chrono::microseconds duration,
                               const AccessLog::Settings& settings);

}  // namespace vellumgate
