/*
 * Starts the binary through a ChildProcess, blocks until its start-up banner has ended, then scans
 * the captured standard output for the ports it bound. Log and banner lines pass through the same
 * address parser, and a port of 0 means not found. Later waits and output reads go to the same
 * child, whose pump thread fills the text behind them.
 */
#include "support/proxy_process.hpp"

#include <charconv>
#include <stdexcept>
#include <utility>

namespace vellumgate::testing {
namespace {

// The banner line that names the client listener; the log line above it
// may be filtered out, this one never is.
constexpr std::string_view BANNER_LISTENING = "  vellumgate is listening on ";

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:40123" gives host "::1" and port
// 40123. Empty digits, trailing characters, 0 and anything above 65535 give nothing.
std::optional<ListenAddress> split_address(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string_view digits = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
    return ListenAddress{std::string(text), std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace

std::optional<ListenAddress> listen_field(std::string_view line) {
    // Colour codes go first, since one between key and value would break the match. `plain` must
    // outlive the views into it; the result holds copies.
    const std::string plain = strip_ansi(line);
    std::string_view text = plain;
    // Text lines carry `listen=ADDR`, JSON lines `"listen":"ADDR"`.
    for (auto [key, end_mark] : {std::pair<std::string_view, char>{" listen=", ' '}, {"\"listen\":\"", '"'}}) {
        auto at = text.find(key);
        if (at == std::string_view::npos) continue;
        std::string_view value = text.substr(at + key.size());
        // The first key present decides, even if its address fails to parse. Without an end mark,
        // the value runs to the end of the line.
        return split_address(value.substr(0, value.find(end_mark)));
    }
    return std::nullopt;
}

std::unique_ptr<ProxyProcess> ProxyProcess::start(Env env, Options options) {
    // emplace leaves an existing entry alone, even an empty one.
    env.emplace("PROXY_LISTEN", "127.0.0.1:0");
    std::string program = VELLUMGATE_BINARY;
    if (options.set_listen_pid) {
        // The shell takes `program` as $0 and the remaining arguments as "$@". exec keeps the pid,
        // so $$ is also the binary's. This must run before `program` becomes the shell.
        options.args.insert(options.args.begin(), {"-c", "export LISTEN_PID=$$; exec \"$0\" \"$@\"", program});
        program = "/bin/sh";
    }
    std::unique_ptr<ProxyProcess> p(new ProxyProcess(std::make_unique<ChildProcess>(ProcessOptions{
        .program = std::move(program), .args = std::move(options.args), .env = std::move(env),
        .cpu_list = std::move(options.cpu_list), .pass_fds = std::move(options.pass_fds)})));
    auto& process_ = p->process_;
    auto& port_ = p->port_;
    auto& metrics_port_ = p->metrics_port_;
    // Every start-up line comes before the banner's end, so once it is in,
    // the lines below are all there to read.
    auto fail = [&](const std::string& why) {
        // Killing and waiting first lets the streams drain, so the message holds the last output.
        process_->stop(SIGKILL, options.ready_timeout);
        throw std::runtime_error("vellumgate " + why + "; output:\n" + p->output());
    };
    if (!process_->wait_for_line(PROXY_BANNER_END, options.ready_timeout)) fail("did not finish its start-up banner");
    for (const auto& line : process_->lines()) {
        const std::string plain = strip_ansi(line);
        // The first address that parses wins; an unparsable one leaves 0, so the banner line can
        // still supply the port.
        if (plain.find("vellumgate listening") != std::string::npos && port_ == 0) {
            if (auto address = listen_field(plain)) port_ = address->port;
        } else if (plain.find("Prometheus metrics on /metrics") != std::string::npos && metrics_port_ == 0) {
            if (auto address = listen_field(plain)) metrics_port_ = address->port;
        } else if (plain.starts_with(BANNER_LISTENING) && port_ == 0) {
            if (auto address = split_address(std::string_view(plain).substr(BANNER_LISTENING.size())))
                port_ = address->port;
        }
    }
    if (port_ == 0) fail("named no client listener port");
    return p;
}

// The ChildProcess kills a proxy still running and reaps it.
ProxyProcess::~ProxyProcess() = default;

ProcessResult ProxyProcess::run_to_exit(Env env, std::vector<std::string> args, Duration timeout) {
    // The qualifier is needed, as the bare name would find this member. PATH, HOME and the
    // sanitizer variables still pass through by default.
    return testing::run_to_exit({.program = VELLUMGATE_BINARY, .args = std::move(args), .env = std::move(env)},
                                timeout);
}

std::optional<std::string> ProxyProcess::wait_for_line(std::string_view needle, Duration timeout) {
    return process_->wait_for_line(needle, timeout);
}

std::optional<std::string> ProxyProcess::wait_for_next_line(std::string_view needle, Duration timeout,
                                                            std::size_t& from) {
    // `from` stays put when nothing matches, so a timed-out wait can be repeated with it.
    return process_->wait_for_next_line(needle, timeout, from);
}

std::string ProxyProcess::output() const {
    return "--- stdout\n" + process_->out() + "--- stderr\n" + process_->err();
}

}  // namespace vellumgate::testing
