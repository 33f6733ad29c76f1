// The command line: only help and version; everything else comes from the
// environment.
#pragma once

#include <span>
#include <string>

namespace vellumgate {

enum class Command { Run, Help, Version };

// Scans the arguments after the program name. The first help or version flag
// decides; every other argument is ignored.
Command scan_args(std::span<const std::string> args);

}  // namespace vellumgate
