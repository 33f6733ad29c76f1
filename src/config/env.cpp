/*
 * Copies the environ array into two maps, one holding each entry that has an "=" and one holding
 * just those whose name and value are both UTF-8. Lookups return pointers into these maps, so a
 * result must not outlive its Environment, and null means the name is not in that map.
 */
#include "config/env.hpp"

#include "common/utf8.hpp"

extern char** environ;

namespace vellumgate {

Environment Environment::of_process() {
    Environment env;
    // The test of e itself covers a null environ, which clearenv can leave behind.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq);
        std::string_view value = entry.substr(eq + 1);
        // The first definition wins, as with getenv.
        env.bytes_.emplace(std::string(name), std::string(value));
        if (is_valid_utf8(name) && is_valid_utf8(value)) env.text_.emplace(std::string(name), std::string(value));
    }
    return env;
}

Environment::Environment(const std::map<std::string, std::string>& vars)
    : text_(vars.begin(), vars.end()), bytes_(vars.begin(), vars.end()) {}

namespace {

const std::string* find(const Environment::Vars& vars, std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : &it->second;
}

}  // namespace

const std::string* Environment::text(std::string_view name) const { return find(text_, name); }

const std::string* Environment::bytes(std::string_view name) const { return find(bytes_, name); }

}  // namespace vellumgate
