// The process from start-up to shutdown.
#pragma once

#include <span>
#include <string>

namespace vellumgate {

// Runs the proxy with the arguments after the program name and the process
// environment. Returns the exit status: 0 after help, version or SIGINT,
// 1 after a fatal start-up error (reported on standard error).
int run_process(std::span<const std::string> args);

}  // namespace vellumgate
