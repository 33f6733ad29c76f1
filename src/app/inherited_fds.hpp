// Listening sockets passed in by the process that started this one, by the
// socket-activation convention of systemd: LISTEN_PID names this process,
// LISTEN_FDS counts the descriptors from 3 on, LISTEN_FDNAMES names them,
// colon-separated. A socket named "metrics" is the metrics listener; one
// named "reload-ready" is not a socket but the pipe on which a process
// started by a reload reports that it serves (or its start-up error); every
// other one is a client listener.
#pragma once

#include <asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vellumgate {

class Environment;

struct InheritedSocket {
    int fd = -1;
    std::string name;
    asio::ip::tcp::endpoint local;
};

struct InheritedFds {
    std::vector<InheritedSocket> proxy;
    std::optional<InheritedSocket> metrics;
    int ready_fd = -1;  // -1: not started by a reload

    bool any_socket() const { return !proxy.empty() || metrics.has_value(); }
};

// The descriptors `env` passes to this process (none when LISTEN_PID is
// unset or names another process). Each is made close-on-exec; a listener
// must be a listening TCP socket. Malformed variables, or a descriptor that
// is not what its name says, are an error.
Result<InheritedFds> take_inherited_fds(const Environment& env);

// `socket` must be bound to an address `configured` (the text of
// `variable`) stands for; a port of 0 there matches any port. Resolves host
// names: call during start-up only.
Status check_inherited_address(const InheritedSocket& socket, const std::string& variable,
                               const std::string& configured);

}  // namespace vellumgate
