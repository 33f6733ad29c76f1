// Messages to the service manager that started this process, by systemd's
// notification protocol: a datagram to the Unix socket named in
// NOTIFY_SOCKET ("/path" or "@abstract"), e.g. "READY=1".
#pragma once

#include <string>
#include <string_view>

namespace vellumgate {

class Environment;

class ServiceNotifier {
public:
    // The socket of NOTIFY_SOCKET in `env`; none when it is unset or empty.
    explicit ServiceNotifier(const Environment& env);

    bool enabled() const { return !socket_.empty(); }
    // Sends `message`; false when it could not be sent (also when disabled).
    bool notify(std::string_view message) const;

private:
    std::string socket_;
};

}  // namespace vellumgate
