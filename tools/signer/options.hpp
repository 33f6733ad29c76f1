// The signer's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vellumgate::signer {

struct KeyFiles {
    std::string chain_path;
    std::string key_path;
};

// Faulty replies on purpose, for fault benchmarks: a signer that answers
// garbage.
enum class Garbage {
    Off,
    Datagram,   // every reply replaced by random bytes of the same length
    Signature,  // signature replies well formed, the signature random bytes
};

struct Options {
    std::string listen;                   // HOST:PORT, [IPv6]:PORT
    std::vector<KeyFiles> keys;           // in command-line order
    std::vector<std::string> tokens;      // empty: every token is accepted
    std::optional<std::uint8_t> pow_bits; // set: certificate queries need a proof of work
    std::chrono::milliseconds delay{0};   // added before every reply
    unsigned delay_percent = 100;         // ... or before this share of them, drawn at random
    Garbage garbage = Garbage::Off;       // --garbage
    bool show_help = false;               // -h/--help: print help_text() and exit
};

// Parses argv[1..]. Options take their value as the next argument or after
// '=' (--listen=127.0.0.1:0).
Result<Options> parse_options(int argc, char** argv);

// The --help text.
std::string help_text();

}  // namespace vellumgate::signer
