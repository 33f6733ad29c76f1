/*
 * Turns the facts of an ended connection into one text or JSON line and pushes it to a line queue,
 * by default one on standard output. The sampling count is tested first, then the log level, so a
 * connection that gets no record costs no formatting. The line itself is built by a free function
 * from its arguments alone, with the end time and duration passed in.
 */
#include "proxy/access_log.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <vector>

#include "common/net.hpp"

namespace vellumgate {
namespace {

// Milliseconds with three decimals: a JSON number.
log::Field millis(std::string_view name, std::chrono::microseconds us) {
    // A negative duration becomes 0, since its remainder would be negative too and spoil the
    // decimals. 1023456 gives 1023.456, and 5 gives 0.005 thanks to the zero padding.
    const long long n = us.count() < 0 ? 0 : us.count();
    return log::Field{name, fmt::format("{}.{:03}", n / 1000, n % 1000), false, true};
}

}  // namespace

AccessLog::AccessLog(Settings settings)
    : AccessLog(settings, std::make_shared<LineQueue>(STDOUT_FILENO, ACCESS_QUEUE_BYTES)) {}

AccessLog::AccessLog(Settings settings, std::shared_ptr<LineQueue> out)
    : settings_(settings), out_(std::move(out)) {
    // Zero counts as one: no connection is sampled out.
    if (settings_.sample_every == 0) settings_.sample_every = 1;
}

void AccessLog::record(const ConnectionFacts& facts, std::chrono::steady_clock::time_point started) {
    // The count before the increment decides, so with 3 the first, fourth and seventh connections
    // pass. Counting comes before the level check, so connections ending while the target is
    // disabled still advance it.
    if (settings_.sample_every > 1 && ended_.fetch_add(1, std::memory_order_relaxed) % settings_.sample_every != 0)
        return;
    if (!log::enabled(log::Level::Info, ACCESS_TARGET)) return;
    using namespace std::chrono;
    // The steady clock measures the duration, so a change of the system time during the connection
    // cannot distort it.
    const auto duration = duration_cast<microseconds>(steady_clock::now() - started);
    const long long now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    std::string line = access_record_line(facts, now, duration, settings_);
    line += '\n';
    out_->push(line);
}

std::string access_record_line(const ConnectionFacts& facts, long long end_micros, std::chrono::microseconds duration,
                               const AccessLog::Settings& settings) {
    std::vector<log::Field> fields;
    // A record with every field present has 19, so the vector does not reallocate.
    fields.reserve(20);
    // Derived from the end rather than stored, so start plus duration always matches the line's
    // own timestamp.
    fields.push_back(log::field("start", log::format_timestamp(end_micros - duration.count())));
    fields.push_back(millis("duration_ms", duration));
    fields.push_back(log::field("peer", format_endpoint(facts.peer)));
    if (facts.proxy_peer) fields.push_back(log::field("proxy_peer", format_endpoint(*facts.proxy_peer)));
    if (facts.sni) {
        // Tested on the full name: 255 bytes are written whole, 256 are cut and flagged.
        const bool cut = facts.sni->size() > ACCESS_SNI_MAX_BYTES;
        fields.push_back(log::quoted("sni", std::string_view(*facts.sni).substr(0, ACCESS_SNI_MAX_BYTES)));
        if (cut) fields.push_back(log::field("sni_truncated", true));
    }
    if (facts.route) fields.push_back(log::field("route", *facts.route));
    if (facts.mode != ConnectionFacts::Mode::None) fields.push_back(log::field("mode", mode_word(facts.mode)));
    // The address wins when both are set; with neither, the field is left out.
    if (facts.upstream_address) {
        fields.push_back(log::field("upstream", format_endpoint(*facts.upstream_address)));
    } else if (!facts.upstream.empty()) {
        fields.push_back(log::field("upstream", facts.upstream));
    }
    // The other TLS fields depend on a version being known; otherwise a connection without TLS
    // would report resumed=false.
    if (facts.tls_version) {
        fields.push_back(log::field("tls_version", *facts.tls_version));
        if (facts.tls_cipher) fields.push_back(log::field("tls_cipher", *facts.tls_cipher));
        if (facts.alpn) fields.push_back(log::quoted("alpn", *facts.alpn));
        fields.push_back(log::field("resumed", facts.resumed));
    }
    if (facts.sign_time) fields.push_back(millis("sign_ms", *facts.sign_time));
    // Routes that check client certificates: the result (also of a failed
    // handshake), and the subject of the certificate the client sent.
    if (facts.client_verify) fields.push_back(log::field("client_verify", *facts.client_verify));
    if (facts.client_subject) fields.push_back(log::quoted("client_subject", *facts.client_subject));
    fields.push_back(log::field("bytes_in", facts.bytes_in));
    fields.push_back(log::field("bytes_out", facts.bytes_out));
    fields.push_back(log::field("end", end_word(facts.end)));
    if (settings.format == log::Format::Json)
        return log::format_json_line(end_micros, log::Level::Info, ACCESS_TARGET, "connection", fields);
    return log::format_text_line(end_micros, log::Level::Info, ACCESS_TARGET, "connection", fields, settings.color);
}

}  // namespace vellumgate
