/*
 * Assembles the help and version texts. Each text is built on first request, kept in a
 * function-local static and handed out as a view from then on. Defaults are looked up in the
 * settings module while the help is built, so the numbers shown are not repeated here. A small
 * formatter lines the option rows up in fixed columns.
 */
#include "app/help.hpp"

#include <fmt/format.h>

#include <string>

#include "config/settings.hpp"

namespace vellumgate {
namespace {

using settings::number_default;
using settings::text_default;

// Column where descriptions start, counted from 0.
constexpr int USAGE_COLUMN = 34;
// The description column must exceed the longest name by more than the four-space indent, or name
// and description run together.
constexpr int ENV_COLUMN = 28;
// ROUTE_<n>_SIGNER_TOKEN_FILE has 27 characters, more than the 24 that ENV_COLUMN leaves for a
// name. Column 33 leaves 29, and the shorter token line uses it too so that the pair lines up.
constexpr int TOKEN_COLUMN = 33;  // the two ROUTE_<n>_SIGNER_TOKEN lines
// Where markers such as "(required)" start; the text before them has to end sooner to keep a gap.
constexpr int MARKER_COLUMN = 72;

// Formats one row and ends it with a newline. Padding only ever adds spaces: a name or description
// that is too long is kept whole and pushes the rest of the row to the right.
std::string entry(std::string_view name, std::string_view description, int column,
                  std::string_view marker = {}) {
    // The width is column - 4 because the four leading spaces already count: for column 28 the
    // name is padded to 24 characters.
    std::string line = fmt::format("    {:<{}}{}", name, column - 4, description);
    // The finished line is padded as a whole, so the marker's place does not depend on the name
    // column.
    if (!marker.empty()) line = fmt::format("{:<{}}{}", line, MARKER_COLUMN, marker);
    return line + "\n";
}

// Rows appear in the order they are appended. A new variable needs its row here, and its name must
// fit the column passed with it.
std::string build_help() {
    std::string h;
    h += "vellumgate - TLS-terminating reverse proxy with remote signing\n";
    h += "\n";
    h += "Terminates TLS locally and forwards the traffic to your own upstream. Only the\n";
    h += "TLS handshake signature is delegated to a remote signer (a few hundred bytes\n";
    h += "over UDP); your traffic never leaves your machine or network. Configuration\n";
    h += "is entirely via environment variables.\n";
    h += "\n";
    h += "USAGE:\n";
    h += entry("vellumgate", "start using the environment configuration", USAGE_COLUMN);
    h += entry("vellumgate --help", "show this help", USAGE_COLUMN);
    h += entry("vellumgate --version", "show the version", USAGE_COLUMN);
    h += "\n";
    h += "GLOBAL ENVIRONMENT:\n";
    h += entry("PROXY_LISTEN",
               fmt::format("TCP listen address (default {}; IPv6 [::]:8443)", text_default("PROXY_LISTEN")),
               ENV_COLUMN);
    h += entry("PROXY_DEFAULT_UPSTREAM", "host:port to raw-forward connections that match no route", ENV_COLUMN);
    h += entry("SIGNER_TIMEOUT_MS",
               fmt::format("per-attempt RSP response timeout (default {})", number_default("SIGNER_TIMEOUT_MS")),
               ENV_COLUMN);
    h += entry("SIGNER_RETRIES",
               fmt::format("RSP retransmissions after the first attempt (default {})", number_default("SIGNER_RETRIES")),
               ENV_COLUMN);
    // 86400 seconds make a day, so a default of 172800 would read "172800 = 2 days".
    h += entry("CERT_REFRESH_SECS",
               fmt::format("re-poll interval for signer-fetched certs (default {} = {} days; 0 off)",
                           number_default("CERT_REFRESH_SECS"), number_default("CERT_REFRESH_SECS") / 86400),
               ENV_COLUMN);
    h += entry("SIGNER_TOKEN", "default static client token for the signer", ENV_COLUMN);
    h += entry("SIGNER_TOKEN_FILE", "default client token read from a file (e.g. a signed token)", ENV_COLUMN);
    h += entry("MAGIC_DOMAIN",
               fmt::format("domain used only for the sample URL banner (default {})", text_default("MAGIC_DOMAIN")),
               ENV_COLUMN);
    h += entry("METRICS_LISTEN", "host:port for the Prometheus endpoint (GET /metrics); unset = off", ENV_COLUMN);
    h += entry("METRICS_BASIC_AUTH", "user:password guarding /metrics (unset = no auth)", ENV_COLUMN);
    h += entry("VELLUMGATE_LOG", "log filter (default info)", ENV_COLUMN);
    h += "\n";
    h += "PER-ROUTE ENVIRONMENT (n = 0, 1, 2, ...):\n";
    h += entry("ROUTE_<n>_SNI", "example.com | *.example.com | * / default", ENV_COLUMN, "(required)");
    h += entry("ROUTE_<n>_UPSTREAM", "host:port to forward to", ENV_COLUMN, "(required)");
    h += entry("ROUTE_<n>_MODE", "terminate (default) | passthrough", ENV_COLUMN);
    h += entry("ROUTE_<n>_CERT", "PEM chain file (omit to fetch from the signer by name)", ENV_COLUMN);
    h += entry("ROUTE_<n>_CERT_NAME", "host name for the by-name certificate query", ENV_COLUMN);
    h += entry("ROUTE_<n>_SIGNER", "host:port of the RSP signer", ENV_COLUMN, "(terminate)");
    h += entry("ROUTE_<n>_SIGNER_TOKEN", "per-route static token override", TOKEN_COLUMN);
    h += entry("ROUTE_<n>_SIGNER_TOKEN_FILE", "per-route token file override", TOKEN_COLUMN);
    h += entry("ROUTE_<n>_ALPN", "comma-separated ALPN protocols (e.g. h2,http/1.1)", ENV_COLUMN);
    h += "\n";
    h += "EXAMPLE:\n";
    // Each "\\\n" prints a backslash and a line break, so the example can be pasted into a shell
    // as one command with its variables set in front.
    h += "    PROXY_LISTEN=0.0.0.0:8443 \\\n";
    h += "    ROUTE_0_SNI=app.example.com \\\n";
    h += "    ROUTE_0_UPSTREAM=127.0.0.1:8080 \\\n";
    h += "    ROUTE_0_SIGNER=signer.internal:9000 \\\n";
    h += "    vellumgate\n";
    h += "\n";
    h += fmt::format("Full docs: {}\n", DOCS_URL);
    return h;
}

}  // namespace

std::string_view help_text() {
    // Initialised once, even when threads make the first call together. The view points into this
    // string and stays valid until static objects are destroyed at exit.
    static const std::string text = build_help();
    return text;
}

std::string_view version_text() {
    static const std::string text = fmt::format("vellumgate {}\n", VERSION);
    return text;
}

}  // namespace vellumgate
