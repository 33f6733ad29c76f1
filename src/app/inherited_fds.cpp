/*
 * Takes over descriptors passed by the starting process and checks what they are. The environment
 * variables are validated first, then every descriptor is marked close-on-exec, and only then is
 * each one sorted by its name into client listeners, the metrics listener or the reload pipe. A
 * separate check compares a socket's real address with the configured one. Descriptors stay plain
 * numbers throughout: nothing here closes them, not even on an error.
 */
#include "app/inherited_fds.hpp"

#include <asio/io_context.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "common/net.hpp"
#include "config/env.hpp"

namespace vellumgate {
namespace {

// Descriptors 0 to 2 are the standard streams; a count of 2 therefore means descriptors 3 and 4.
constexpr int FIRST_FD = 3;
// More than any unit passes; a bound keeps a bad LISTEN_FDS from walking
// the whole descriptor table.
constexpr unsigned MAX_FDS = 1024;

// Accepts digits only and requires the whole text to be used up: "12" gives 12, while "", "+12", "
// 12", "12a" and a number too large for the type give nothing.
std::optional<unsigned long> parse_decimal(std::string_view text) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Keeps empty pieces, because position ties a name to its descriptor: "a::b" gives "a", "" and
// "b". An empty text gives one empty name.
std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> names;
    while (true) {
        auto colon = text.find(':');
        names.emplace_back(text.substr(0, colon));
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return names;
}

std::string describe(int fd, const std::string& name) {
    return "inherited descriptor " + std::to_string(fd) + (name.empty() ? "" : " ('" + name + "')");
}

// Runs the checks in order and skips the rest after the first failure, so every cause ends in the
// same error. On success the result carries the address the kernel reports, which the later
// address check relies on.
Result<InheritedSocket> listening_socket(int fd, const std::string& name) {
    int type = 0;
    int listening = 0;
    socklen_t len = sizeof type;
    bool ok = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
    // getsockopt writes the actual size back into len, so it is set again before the second call.
    len = sizeof listening;
    // SO_ACCEPTCONN is 1 only after listen(); a connected or merely bound stream socket is refused
    // here.
    ok = ok && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 1;
    asio::ip::tcp::endpoint local;
    socklen_t addr_len = static_cast<socklen_t>(local.capacity());
    // Stream sockets also exist in other families, such as Unix sockets, so the family is checked
    // before the address counts as a TCP endpoint.
    ok = ok && getsockname(fd, local.data(), &addr_len) == 0 &&
         (local.data()->sa_family == AF_INET || local.data()->sa_family == AF_INET6);
    if (!ok) return Error(describe(fd, name) + " is not a listening TCP socket");
    local.resize(addr_len);
    return InheritedSocket{fd, name, local};
}

}  // namespace

Result<InheritedFds> take_inherited_fds(const Environment& env) {
    InheritedFds fds;
    const std::string* pid_text = env.text("LISTEN_PID");
    // No LISTEN_PID means a normal start: the result is empty, not an error.
    if (!pid_text) return fds;
    auto pid = parse_decimal(*pid_text);
    // Meant for another process (a parent that did not clear them).
    if (!pid || *pid != static_cast<unsigned long>(getpid())) return fds;

    const std::string* count_text = env.text("LISTEN_FDS");
    // With a matching LISTEN_PID, a missing LISTEN_FDS counts as 0, whereas one that does not
    // parse is an error.
    auto count = count_text ? parse_decimal(*count_text) : std::optional<unsigned long>(0);
    if (!count || *count > MAX_FDS) {
        return Error("LISTEN_FDS='" + (count_text ? *count_text : "") + "' is not a valid descriptor count");
    }
    std::vector<std::string> names;
    if (const std::string* names_text = env.text("LISTEN_FDNAMES")) {
        names = split_names(*names_text);
        if (names.size() != *count) {
            return Error("LISTEN_FDNAMES names " + std::to_string(names.size()) + " descriptors, LISTEN_FDS counts " +
                         std::to_string(*count));
        }
    }
    // Without LISTEN_FDNAMES this fills in empty names, so names[i] is valid for each descriptor
    // and unnamed sockets become client listeners.
    names.resize(*count);

    // Made close-on-exec first, all of them, so that none leaks into a
    // process started later whatever fails below.
    for (unsigned long i = 0; i < *count; ++i) {
        const int fd = FIRST_FD + static_cast<int>(i);
        const int flags = fcntl(fd, F_GETFD);
        // fcntl fails on a number that is not an open descriptor, which catches a count larger
        // than what was really passed.
        if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
            return Error(describe(fd, names[i]) + " is not open");
        }
    }
    for (unsigned long i = 0; i < *count; ++i) {
        const int fd = FIRST_FD + static_cast<int>(i);
        const std::string& name = names[i];
        if (name == "reload-ready") {
            struct stat st{};
            // A ready_fd already set means a second pipe of this name, which is refused like a
            // descriptor that is no pipe.
            if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || fds.ready_fd >= 0) {
                return Error(describe(fd, name) + " is not the one pipe of a reload");
            }
            fds.ready_fd = fd;
            continue;
        }
        auto socket = listening_socket(fd, name);
        if (!socket) return std::move(socket).error();
        if (name == "metrics") {
            if (fds.metrics) return Error(describe(fd, name) + ": a second metrics socket");
            fds.metrics = std::move(*socket);
        } else {
            fds.proxy.push_back(std::move(*socket));
        }
    }
    return fds;
}

Status check_inherited_address(const InheritedSocket& socket, const std::string& variable,
                               const std::string& configured) {
    // Collects each endpoint the configured text can stand for; a host name may have several. If
    // the text does not parse or does not resolve, the list stays empty and the error at the end
    // is returned.
    std::vector<asio::ip::tcp::endpoint> wanted;
    if (auto literal = parse_socket_address(configured)) {
        wanted.push_back(*literal);
    } else if (auto host_port = split_host_port(configured); host_port && host_port->port) {
        asio::io_context context;
        asio::ip::tcp::resolver resolver(context);
        asio::error_code ec;
        auto results = resolver.resolve(host_port->host, std::to_string(*host_port->port),
                                        asio::ip::tcp::resolver::numeric_service | asio::ip::tcp::resolver::passive,
                                        ec);
        if (!ec) {
            for (const auto& entry : results) wanted.push_back(entry.endpoint());
        }
    }
    for (const auto& endpoint : wanted) {
        if (endpoint.address() == socket.local.address() &&
            (endpoint.port() == 0 || endpoint.port() == socket.local.port())) {
            return Ok{};
        }
    }
    return Error(describe(socket.fd, socket.name) + " is bound to " + format_endpoint(socket.local) + ", not to " +
                 variable + "=" + configured);
}

}  // namespace vellumgate
