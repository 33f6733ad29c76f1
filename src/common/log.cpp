#include "common/log.hpp"

#include "common/fd_write.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace vellumgate::log {
namespace {

struct Logger {
    Filter filter = Filter::info();
    bool color = true;
    Format format = Format::Text;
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

// Control characters in the text form: escaped so that one event stays one
// line and cannot forge another, nor drive the terminal.
bool append_control(std::string& out, unsigned char u) {
    if (u == '\n') out += "\\n";
    else if (u == '\r') out += "\\r";
    else if (u == '\t') out += "\\t";
    else if (u < 0x20 || u == 0x7F) out += fmt::format("\\u{{{:x}}}", u);
    else return false;
    return true;
}

// Messages and bare field values may carry outside text too (an error
// from a signer or the operating system): their control characters are
// escaped; everything else, quotes and backslashes included, is copied.
// (Field names get the same treatment, although the code names them.)
void append_unquoted(std::string& out, std::string_view s) {
    for (char c : s) {
        if (!append_control(out, static_cast<unsigned char>(c))) out += c;
    }
}

// Quoted field values may carry peer-supplied text (a server name, an error
// from a signer): control characters are escaped so that one event stays one
// line and cannot forge another.
void append_escaped(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (!append_control(out, static_cast<unsigned char>(c))) {
            out += c;
        }
    }
    out += '"';
}

void append_timestamp(std::string& out, long long micros) {
    std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    long long frac = micros % 1000000;
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// One step of UTF-8 decoding at s[i]: a well-formed sequence (Unicode's
// table of well-formed byte sequences: no overlong forms, no surrogates,
// nothing above U+10FFFF) and its code point, or the length of the maximal
// ill-formed subpart that starts there (at least 1).
struct Utf8Step {
    std::size_t length;
    bool valid;
    char32_t code_point;
};

Utf8Step utf8_step(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return {1, true, lead};
    std::size_t trailing = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {1, false, 0};
    }
    for (std::size_t k = 1; k <= trailing; ++k) {
        if (i + k >= s.size()) return {k, false, 0};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi) return {k, false, 0};
        cp = (cp << 6) | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {trailing + 1, true, cp};
}

// A JSON string of any bytes. Quotes and backslashes are escaped; control
// characters (U+0000-U+001F, U+007F-U+009F) and the line separators
// U+2028/U+2029 become \u escapes (\n, \r, \t, \b, \f in their short
// form); other well-formed UTF-8 is copied unchanged. Each maximal ill-formed
// subpart of the bytes becomes one U+FFFD, written \ufffd (a stray byte or a
// truncated sequence gives one; an overlong form or an encoded surrogate one
// per byte), so the output is always valid UTF-8 and valid JSON.
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Step step = utf8_step(s, i);
        if (!step.valid) {
            out += "\\ufffd";
        } else {
            const char32_t cp = step.code_point;
            switch (cp) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
                        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
                    else
                        out.append(s.substr(i, step.length));
            }
        }
        i += step.length;
    }
    out += '"';
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

const char* json_level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Off: break;
    }
    return "OFF";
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

void init(const Settings& settings) {
    init(settings.filter, settings.color);
    g_logger.format = settings.format;
}

Filter filter_or_info(std::optional<std::string_view> text) {
    Filter filter = Filter::info();
    if (text && !Filter::parse(*text, filter)) filter = Filter::info();
    return filter;
}

bool color_unless(std::optional<std::string_view> no_color) { return !(no_color && !no_color->empty()); }

bool parse_format(std::string_view text, Format& out) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "text") out = Format::Text;
    else if (lower == "json") out = Format::Json;
    else return false;
    return true;
}

bool enabled(Level level, std::string_view target) { return g_logger.filter.enabled(level, target); }

std::string format_timestamp(long long micros) {
    std::string out;
    append_timestamp(out, micros);
    return out;
}

std::string format_line(long long micros, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
    return format_text_line(micros, level, target, message, std::span<const Field>(fields.begin(), fields.size()),
                            color);
}

std::string format_text_line(long long micros, Level level, std::string_view target, std::string_view message,
                             std::span<const Field> fields, bool color) {
    std::string out;
    out.reserve(128 + message.size());
    const char* dim = color ? "\x1b[2m" : "";
    const char* reset = color ? "\x1b[0m" : "";
    out += dim;
    append_timestamp(out, micros);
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
    append_unquoted(out, message);
    for (const Field& f : fields) {
        out += ' ';
        if (color) out += "\x1b[3m";
        append_unquoted(out, f.name);
        out += reset;
        out += '=';
        if (f.quoted) append_escaped(out, f.value);
        else append_unquoted(out, f.value);
    }
    return out;
}

std::string format_json_line(long long micros, Level level, std::string_view target, std::string_view message,
                             std::span<const Field> fields) {
    std::string out;
    out.reserve(160 + message.size());
    out += "{\"timestamp\":\"";
    append_timestamp(out, micros);
    out += "\",\"level\":\"";
    out += json_level_name(level);
    out += "\",\"target\":";
    append_json_string(out, target);
    out += ",\"message\":";
    append_json_string(out, message);
    for (const Field& f : fields) {
        out += ',';
        // A field never replaces one of the four keys above.
        if (f.name == "timestamp" || f.name == "level" || f.name == "target" || f.name == "message")
            append_json_string(out, "field_" + std::string(f.name));
        else
            append_json_string(out, f.name);
        out += ':';
        if (f.number && (is_json_number(f.value) || f.value == "true" || f.value == "false")) out += f.value;
        else append_json_string(out, f.value);
    }
    out += '}';
    return out;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    const std::span<const Field> list(fields.begin(), fields.size());
    std::string line = g_logger.format == Format::Json
                           ? format_json_line(micros, level, target, message, list)
                           : format_text_line(micros, level, target, message, list, g_logger.color);
    line += '\n';
    // One write(2) per line: lines from different threads never interleave,
    // and nothing waits in a user-space buffer (pipes, files, journald).
    write_all_fd(STDOUT_FILENO, line);
}

}  // namespace vellumgate::log
