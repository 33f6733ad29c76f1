// Structured log lines on standard output, as text (the default)
//
//   2026-12-15T05:52:05.123456Z  INFO vellumgate::proxy: routed peer=127.0.0.1:5000 sni="a.example" route=0
//
// or, with VELLUMGATE_LOG_FORMAT=json, one JSON object per line
//
//   {"timestamp":"2026-12-15T05:52:05.123456Z","level":"DEBUG","target":"vellumgate::proxy",
//    "message":"routed","peer":"127.0.0.1:5000","sni":"a.example","route":0}
//
// Use the VG_LOG macro (or the level shorthands): when an event is filtered
// out nothing of it is formatted. Fields are `log::field` (displayed bare:
// numbers, addresses) or `log::quoted` (strings, printed in double quotes
// with inner quotes and backslashes escaped).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace vellumgate::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

enum class Format { Text, Json };

struct Field {
    std::string_view name;
    std::string value;
    bool quoted;
    // Made from a number or a bool: a JSON number (or true/false) rather
    // than a string, when its text is one.
    bool number = false;
};

template <class T>
Field field(std::string_view name, const T& value) {
    return Field{name, fmt::to_string(value), false, std::is_arithmetic_v<T>};
}
inline Field quoted(std::string_view name, std::string_view value) {
    return Field{name, std::string(value), true};
}

// Parses the filter text (comma-separated directives: a level, or
// target=level). Returns false when any directive is invalid.
class Filter {
public:
    static Filter info();
    static Filter nothing();
    static bool parse(std::string_view text, Filter& out);

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty for the default
        Level level;
    };
    Level default_level_ = Level::Info;
    std::vector<Directive> directives_;  // most specific (longest target) first
};

// What a process asks of its logging, as plain values: its configuration
// reads them from the environment and hands them over.
struct Settings {
    Filter filter = Filter::info();
    bool color = true;
    Format format = Format::Text;
};

// The filter variable's rule: unset, or any invalid directive, gives info;
// set but empty, nothing.
Filter filter_or_info(std::optional<std::string_view> text);
// NO_COLOR's rule: any non-empty value turns colours off.
bool color_unless(std::optional<std::string_view> no_color);

// Installs the process-wide logger; called once at start-up, before any
// worker logs.
void init(const Settings& settings);
// Installs a logger explicitly, keeping the line format (tests).
void init(Filter filter, bool color);
// `text` or `json`, any case.
bool parse_format(std::string_view text, Format& out);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// A timestamp as log lines write it: RFC 3339, UTC, microseconds, "Z".
std::string format_timestamp(long long micros_since_epoch);

// One formatted line without the trailing newline, exactly as written
// (exposed for tests). `micros_since_epoch` is the timestamp.
std::string format_line(long long micros_since_epoch, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool color);
std::string format_text_line(long long micros_since_epoch, Level level, std::string_view target,
                             std::string_view message, std::span<const Field> fields, bool color);
// The JSON form: never coloured; any bytes in the message, target and
// fields give valid JSON (see append_json_string in log.cpp).
std::string format_json_line(long long micros_since_epoch, Level level, std::string_view target,
                             std::string_view message, std::span<const Field> fields);

}  // namespace vellumgate::log

#define VG_LOG(level, target, message, ...)                                            \
    do {                                                                               \
        if (::vellumgate::log::enabled((level), (target)))                            \
            ::vellumgate::log::write((level), (target), (message), {__VA_ARGS__});     \
    } while (0)

#define VG_TRACE(target, message, ...) VG_LOG(::vellumgate::log::Level::Trace, target, message, __VA_ARGS__)
#define VG_DEBUG(target, message, ...) VG_LOG(::vellumgate::log::Level::Debug, target, message, __VA_ARGS__)
#define VG_INFO(target, message, ...) VG_LOG(::vellumgate::log::Level::Info, target, message, __VA_ARGS__)
#define VG_WARN(target, message, ...) VG_LOG(::vellumgate::log::Level::Warn, target, message, __VA_ARGS__)
#define VG_ERROR(target, message, ...) VG_LOG(::vellumgate::log::Level::Error, target, message, __VA_ARGS__)
