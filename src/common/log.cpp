#include "common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace vellumgate::log {
namespace {

struct Logger {
    Filter filter = Filter::info();
    bool color = true;
};

// Installed once at start-up before any worker exists; read-only afterwards.
Logger g_logger;

bool parse_level(std::string_view text, Level& out) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "trace") out = Level::Trace;
    else if (lower == "debug") out = Level::Debug;
    else if (lower == "info") out = Level::Info;
    else if (lower == "warn") out = Level::Warn;
    else if (lower == "error") out = Level::Error;
    else if (lower == "off") out = Level::Off;
    else return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Target `t` is covered by directive target `d` when equal or a `::` descendant.
bool covers(std::string_view d, std::string_view t) {
    if (t.size() < d.size() || t.substr(0, d.size()) != d) return false;
    return t.size() == d.size() || t.substr(d.size(), 2) == "::";
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
        case Level::Off: break;
    }
    return "  OFF";
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
        case Level::Off: break;
    }
    return "";
}

// Quoted field values may carry peer-supplied text (a server name, an error
// from a signer): control characters are escaped so that one event stays one
// line and cannot forge another.
void append_escaped(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

Filter Filter::info() { return Filter{}; }

Filter Filter::nothing() {
    Filter f;
    f.default_level_ = Level::Off;
    return f;
}

bool Filter::parse(std::string_view text, Filter& out) {
    Filter f;
    if (text.empty()) {
        out = nothing();
        return true;
    }
    while (true) {
        auto comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) {
            auto eq = item.find('=');
            Level level;
            if (eq == std::string_view::npos) {
                if (!parse_level(item, level)) return false;
                f.default_level_ = level;
            } else {
                std::string_view target = trim(item.substr(0, eq));
                if (target.empty() || !parse_level(trim(item.substr(eq + 1)), level)) return false;
                // A repeated target keeps one directive: the last one written.
                auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                         [&](const Directive& d) { return d.target == target; });
                if (same != f.directives_.end()) same->level = level;
                else f.directives_.push_back({std::string(target), level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Most specific (longest) first: the first covering directive decides.
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    out = std::move(f);
    return true;
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const Directive& d : directives_) {
        if (covers(d.target, target)) return level >= d.level && d.level != Level::Off;
    }
    return level >= default_level_ && default_level_ != Level::Off;
}

void init(Filter filter, bool color) {
    g_logger.filter = std::move(filter);
    g_logger.color = color;
}

void init_from_env() {
    const char* no_color = std::getenv("NO_COLOR");
    bool color = !(no_color && *no_color);
    Filter filter = Filter::info();
    if (const char* filter_text = std::getenv("VELLUMGATE_LOG")) {
        if (!Filter::parse(filter_text, filter)) filter = Filter::info();
    }
    init(std::move(filter), color);
}

bool enabled(Level level, std::string_view target) { return g_logger.filter.enabled(level, target); }

std::string format_line(long long micros, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
    std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    long long frac = micros % 1000000;
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::string out;
    out.reserve(128 + message.size());
    const char* dim = color ? "\x1b[2m" : "";
    const char* reset = color ? "\x1b[0m" : "";
    out += dim;
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    out += reset;
    out += ' ';
    if (color) out += level_colour(level);
    out += level_name(level);
    out += reset;
    out += ' ';
    out += dim;
    out += target;
    out += ':';
    out += reset;
    out += ' ';
    out += message;
    for (const Field& f : fields) {
        out += ' ';
        if (color) out += "\x1b[3m";
        out += f.name;
        out += reset;
        out += '=';
        if (f.quoted) append_escaped(out, f.value);
        else out += f.value;
    }
    return out;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    std::string line = format_line(micros, level, target, message, fields, g_logger.color);
    line += '\n';
    // One write(2) per line: lines from different threads never interleave,
    // and nothing waits in a user-space buffer (pipes, files, journald).
    const char* p = line.data();
    std::size_t left = line.size();
    for (int tries = 0; left > 0 && tries < 64; ++tries) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace vellumgate::log
