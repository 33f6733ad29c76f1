// One copy of the process environment, taken once at start-up: every
// setting is read from it, so a later change of the environment has no
// effect.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vellumgate {

class Environment {
public:
    using Vars = std::map<std::string, std::string, std::less<>>;

    // The process environment, now.
    static Environment of_process();
    // Variables given as they are (tests): each counts as text and as bytes.
    explicit Environment(const std::map<std::string, std::string>& vars);

    // The value of `name` when its name and value are valid UTF-8, what the
    // configuration reads; the other variables are skipped.
    const std::string* text(std::string_view name) const;
    // The value of `name` whatever its bytes, the first definition winning
    // as with getenv (the logging variables are read this way).
    const std::string* bytes(std::string_view name) const;
    // The valid UTF-8 variables in name order (route discovery walks them).
    const Vars& text_vars() const { return text_; }

private:
    Environment() = default;
    Vars text_;
    Vars bytes_;
};

}  // namespace vellumgate
