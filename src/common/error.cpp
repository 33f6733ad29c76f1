/*
 * Renders the message chain of an Error as text, from the outermost message inwards: joined by
 * colons, or as a report with the causes listed below. Neither rendering changes the error.
 */
#include "common/error.hpp"

#include <fmt/format.h>

namespace vellumgate {

std::string Error::alternate() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i > 0) out += ": ";
        out += chain_[i];
    }
    return out;
}

namespace {

// Appends `text`, indenting continuation lines by `indent` columns so that
// they line up under the first line's text.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(indent, ' ');
    }
}

}  // namespace

std::string Error::fatal_report() const {
    std::string out = "Error: ";
    // 7 is the width of "Error: ", so continuation lines start under the message.
    if (!chain_.empty()) append_indented(out, chain_.front(), 7);
    out += '\n';
    if (chain_.size() > 1) {
        out += "\nCaused by:\n";
        const bool numbered = chain_.size() > 2;
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            // With three messages the causes get "    0: " and "    1: "; a single cause gets four
            // spaces. The prefix's own length then sets the indent.
            std::string prefix = numbered ? fmt::format("{:>5}: ", i - 1) : std::string(4, ' ');
            out += prefix;
            append_indented(out, chain_[i], prefix.size());
            out += '\n';
        }
    }
    return out;
}

}  // namespace vellumgate
