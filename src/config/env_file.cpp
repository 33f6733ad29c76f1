/*
 * Turns NAME=value text into an ordered list of pairs. read_env_file loads the file under a size
 * bound and hands it to parse_env_file, which cuts it into lines, trims each and sends the part
 * after "=" through unquote. The first bad line fails the whole parse, so no partial list is
 * returned. Repeated names stay as separate pairs.
 */
#include "config/env_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vellumgate {
namespace {

constexpr std::string_view BLANKS = " \t\r";
// An environment file is a handful of lines; a bound keeps a wrong path
// (a device, a huge log) from being read whole.
constexpr std::size_t MAX_FILE_BYTES = 1 << 20;

// Dropping "\r" as well lets files with CRLF line ends parse like the others.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

bool valid_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<std::string> unquote(std::string_view value) {
    if (value.empty() || (value[0] != '"' && value[0] != '\'')) return std::string(value);
    const char quote = value[0];
    // A lone quote is both the first and the last character, so the size is tested too.
    if (value.size() < 2 || value.back() != quote) return Error("unterminated quote");
    std::string_view inner = value.substr(1, value.size() - 2);
    if (quote == '\'') {
        if (inner.find('\'') != std::string_view::npos) return Error("unterminated quote");
        return std::string(inner);
    }
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        // A backslash yields the next character as it stands, so \n gives the letter n. One at the
        // very end, as in "a\", has escaped the closing quote and falls to the error below.
        if (inner[i] == '\\' && i + 1 < inner.size()) {
            out.push_back(inner[++i]);
        } else if (inner[i] == '"' || inner[i] == '\\') {
            return Error("unterminated quote");
        } else {
            out.push_back(inner[i]);
        }
    }
    return out;
}

}  // namespace

Result<EnvAssignments> parse_env_file(std::string_view text) {
    EnvAssignments out;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto newline = text.find('\n');
        std::string_view line = trim(text.substr(0, newline));
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.starts_with("export ")) line = trim(line.substr(7));
        const auto eq = line.find('=');
        // Without "=", eq is npos and the name is the whole line; the check below rejects it
        // before eq + 1 is used.
        const std::string_view name = trim(line.substr(0, eq));
        if (eq == std::string_view::npos || !valid_name(name)) {
            return Error("line " + std::to_string(number) + ": not NAME=value");
        }
        auto value = unquote(trim(line.substr(eq + 1)));
        if (!value) return std::move(value).error().context("line " + std::to_string(number));
        out.emplace_back(std::string(name), std::move(*value));
    }
    return out;
}

Result<EnvAssignments> read_env_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error(std::strerror(errno)).context("read " + path);
    // The extra byte tells a file of exactly the limit from a larger one.
    std::string text(MAX_FILE_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eofbit and failbit, which is the normal case; badbit is
    // what marks a failed read.
    if (in.bad()) return Error("read error").context("read " + path);
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_FILE_BYTES) return Error("larger than 1 MiB").context("read " + path);
    auto parsed = parse_env_file(text);
    if (!parsed) return std::move(parsed).error().context(path);
    return parsed;
}

}  // namespace vellumgate
