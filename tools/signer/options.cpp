/*
 * Turns the command line into an Options value and holds the help text. parse_options() walks the
 * arguments once from left to right; numbers and modes are checked as they are met, while missing
 * options can only be noticed after the loop. The first problem ends parsing with an Error, and
 * printing it is left to the caller. Repeated --cert/--key pairs and --token options add up,
 * whereas for the other options that take a value the last one wins.
 */
#include "options.hpp"

#include <charconv>
#include <string_view>

namespace vellumgate::signer {
namespace {

// The largest delay accepted: a day is far beyond any test or demonstration.
constexpr std::uint64_t MAX_DELAY_MS = 86'400'000;

// Accepts the text only if all of it is a number. from_chars skips no spaces and takes no plus
// sign, the end check refuses "10ms", and a value too large for T comes back as an error.
template <class T>
bool parse_number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

// The ranges in this text are written by hand, so a change to the checks in parse_options() has to
// be repeated here.
std::string help_text() {
    return R"(vellumgate-signer: reference RSP signer for development, tests and demonstrations.

It holds the private keys of certificates and answers vellumgate's RSP requests
over UDP: signature requests and certificate queries. It is a tool for trying
vellumgate out and for its tests, not a hardened key-management service.

Usage:
  vellumgate-signer --listen HOST:PORT --cert CHAIN.pem --key KEY.pem
                    [--cert CHAIN2.pem --key KEY2.pem ...] [--token TOKEN ...]
                    [--pow-bits N] [--delay-ms N [--delay-percent P]]
                    [--garbage datagram|signature]

Options:
  --listen HOST:PORT  UDP address to answer on (IPv6 as [ADDR]:PORT). Port 0
                      binds an ephemeral port; the bound address is logged in
                      the "signer listening" line (field listen).
  --cert CHAIN.pem    PEM certificate chain, leaf first. Each --cert pairs with
                      the --key that follows it; repeat the pair for more
                      certificates. Certificates are found by their id (first
                      8 bytes of SHA-256 of the leaf DER) and, for certificate
                      queries, by the DNS names of the leaf (wildcards too).
  --key KEY.pem       PEM private key of the preceding --cert's leaf.
  --token TOKEN       Accept requests carrying this token; repeat for several.
                      Without --token every token (also none) is accepted.
  --pow-bits N        Answer certificate queries only after a proof of work:
                      SHA-256(challenge || nonce as 8 bytes big-endian) must
                      start with N zero bits (0-255). Challenges are single-use
                      and expire after a minute.
  --delay-ms N        Delay every reply by N milliseconds (0-86400000); other
                      requests are served meanwhile.
  --delay-percent P   Delay only a random P percent of the replies (1-100,
                      default 100): a signer with a slow tail.
  --garbage MODE      Answer garbage, for fault tests: "datagram" replaces
                      every reply with random bytes of the same length;
                      "signature" sends well-formed signature replies whose
                      signature is random bytes.
  -h, --help          Show this text.

Signals: SIGINT and SIGTERM stop it (exit status 0); SIGHUP re-reads the key and
certificate files, keeping the previous set if any file fails to load.
Logging: VELLUMGATE_LOG sets the filter (for example "debug"), NO_COLOR turns
colours off.
)";
}

Result<Options> parse_options(int argc, char** argv) {
    Options opts;
    std::optional<std::string> pending_cert;
    bool have_listen = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Help wins over everything parsed so far and over missing required options, but an error
        // in an earlier argument returns before this is reached.
        if (arg == "-h" || arg == "--help") {
            Options help;
            help.show_help = true;
            return help;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        // The split is at the first equals sign, so --token=a=b gives the value "a=b".
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        // Uses the part after the equals sign, even if it is empty; otherwise it takes the next
        // argument and moves the loop index past it. That argument is not examined, so directly
        // after --token even --help counts as a value.
        auto take_value = [&]() -> Result<std::string> {
            if (value) return std::string(*value);
            if (i + 1 >= argc) return Error(std::string(name) + " needs a value");
            return std::string(argv[++i]);
        };

        if (name == "--listen") {
            auto v = take_value();
            if (!v) return v.error();
            opts.listen = *v;
            have_listen = true;
        } else if (name == "--cert") {
            auto v = take_value();
            if (!v) return v.error();
            // Without this check a second --cert would silently replace one still waiting for its
            // key.
            if (pending_cert) return Error("--cert " + *pending_cert + " has no --key");
            pending_cert = *v;
        } else if (name == "--key") {
            auto v = take_value();
            if (!v) return v.error();
            if (!pending_cert) return Error("--key " + *v + " has no preceding --cert");
            opts.keys.push_back({std::move(*pending_cert), std::move(*v)});
            // Moving the string out leaves the optional engaged, so without the reset a second
            // --key in a row would pass the check above.
            pending_cert.reset();
        } else if (name == "--token") {
            auto v = take_value();
            if (!v) return v.error();
            opts.tokens.push_back(std::move(*v));
        } else if (name == "--pow-bits") {
            auto v = take_value();
            if (!v) return v.error();
            unsigned bits = 0;
            // The range is checked on the wider type: if cast first, 256 would become 0 and be
            // accepted.
            if (!parse_number(*v, bits) || bits > 255) return Error("--pow-bits must be a number from 0 to 255");
            // An explicit 0 still sets the optional, which differs from leaving the option out;
            // only the latter is logged as "off" at start-up.
            opts.pow_bits = static_cast<std::uint8_t>(bits);
        } else if (name == "--delay-ms") {
            auto v = take_value();
            if (!v) return v.error();
            std::uint64_t ms = 0;
            if (!parse_number(*v, ms) || ms > MAX_DELAY_MS)
                return Error("--delay-ms must be a number from 0 to 86400000");
            opts.delay = std::chrono::milliseconds(ms);
        } else if (name == "--delay-percent") {
            auto v = take_value();
            if (!v) return v.error();
            unsigned percent = 0;
            if (!parse_number(*v, percent) || percent < 1 || percent > 100)
                return Error("--delay-percent must be a number from 1 to 100");
            opts.delay_percent = percent;
        } else if (name == "--garbage") {
            auto v = take_value();
            if (!v) return v.error();
            if (*v == "datagram") opts.garbage = Garbage::Datagram;
            else if (*v == "signature") opts.garbage = Garbage::Signature;
            else return Error("--garbage must be datagram or signature");
        } else {
            // Only the name: a mistyped --token=VALUE must not echo the value.
            return Error("unknown argument '" + std::string(name) + "' (see --help)");
        }
    }
    // Catches a --cert left over at the end; inside the loop a missing key shows only when another
    // --cert follows.
    if (pending_cert) return Error("--cert " + *pending_cert + " has no --key");
    // The flag records that the option was given, whatever its value; the address itself is parsed
    // later, by resolve_listen() in main.cpp.
    if (!have_listen) return Error("--listen is required");
    if (opts.keys.empty()) return Error("at least one --cert/--key pair is required");
    return opts;
}

}  // namespace vellumgate::signer
