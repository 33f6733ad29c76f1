/*
 * Picks the one command the process runs from its arguments, stopping at the first flag it knows.
 */
#include "app/args.hpp"

namespace vellumgate {

Command scan_args(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        if (arg == "-h" || arg == "--help") return Command::Help;
        if (arg == "-V" || arg == "--version") return Command::Version;
    }
    // Also reached with an empty span, so a start without arguments runs the proxy.
    return Command::Run;
}

}  // namespace vellumgate
