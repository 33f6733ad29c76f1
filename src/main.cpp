/*
 * Passes the command-line arguments, minus the program name, to `run_process` and exits with its
 * result.
 */
#include <string>
#include <vector>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return vellumgate::run_process(args);
}
