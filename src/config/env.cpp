#include "config/env.hpp"

#include <cstdlib>
#include <cstring>

#include "common/utf8.hpp"

extern char** environ;

namespace vellumgate {

std::map<std::string, std::string> environment_snapshot() {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq);
        std::string_view value = entry.substr(eq + 1);
        if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
        // The first definition wins, as with getenv.
        vars.emplace(std::string(name), std::string(value));
    }
    return vars;
}

std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace vellumgate
