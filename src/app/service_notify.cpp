/*
 * Keeps only the socket's name between calls: each notification opens its own datagram socket,
 * sends once and closes it.
 */
#include "app/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "config/env.hpp"

namespace vellumgate {

ServiceNotifier::ServiceNotifier(const Environment& env) {
    const std::string* socket = env.text("NOTIFY_SOCKET");
    // Any other form leaves the name empty, which disables notify.
    if (socket && (socket->starts_with('/') || socket->starts_with('@'))) socket_ = *socket;
}

bool ServiceNotifier::notify(std::string_view message) const {
    sockaddr_un address{};
    if (socket_.empty() || socket_.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_.data(), socket_.size());
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    // Counts just the name's bytes, because trailing zeros would become part of an abstract name:
    // "@abc" adds 4, the leading zero byte included.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
    close(fd);
    return sent == static_cast<ssize_t>(message.size());
}

}  // namespace vellumgate
