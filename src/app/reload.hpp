// Hot upgrade and reload: the running process starts the binary now on
// disk under the path it was started from, hands it the listening sockets
// (LISTEN_FDS, as socket activation does, see inherited_fds.hpp) and a pipe,
// and waits until the new process writes "READY=1" to that pipe: only then
// is serving handed over. A new process that fails writes its start-up
// error to the pipe instead (and to its standard error), and this one goes
// on serving.
//
// The old process watches the new one while it drains: a new process that
// ends abnormally (a signal, a status other than 0) before the drain is over
// hands serving back: the old process accepts again on the sockets it kept
// and tells the service manager it is the main process again. One that
// exits with status 0 has stopped on purpose (or handed over in its turn)
// and is left alone. Once the old process's drain has ended it is gone,
// and the service manager's restart policy covers the new one.
#pragma once

#include <asio/io_context.hpp>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/env_file.hpp"

namespace vellumgate {

class ServiceNotifier;

// A descriptor handed to the new process, with its LISTEN_FDNAMES name.
struct HandedFd {
    int fd = -1;
    std::string name;
};

// The new process's environment: `inherited` (NAME=value entries) without
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES; when `file` is given, also
// without any variable of the settings table (RELOAD_ENV_FILE and NO_COLOR
// aside) or ROUTE_ prefix, and then with the file's assignments (a later one
// wins). LISTEN_FDS and LISTEN_FDNAMES for `names` are added; LISTEN_PID is
// set by the new process's own side of the fork.
std::vector<std::string> child_environment(const std::vector<std::string>& inherited, const EnvAssignments* file,
                                           const std::vector<std::string>& names);

// The fatal report a new process wrote, as one line for a log field: its
// lines joined by ": ", blank lines and "Caused by:" left out.
std::string one_line_report(std::string_view report);

// The path this process was started from (/proc/self/exe read now: call it
// at start-up, before anything can replace the binary).
std::string own_binary_path();

struct ReloadOptions {
    std::string binary;
    std::vector<std::string> args;          // after the program name
    std::optional<std::string> env_file;    // RELOAD_ENV_FILE
    std::chrono::seconds timeout{60};       // RELOAD_TIMEOUT_SECS
};

class Reloader {
public:
    struct Hooks {
        // The descriptors to hand over, looked up when a reload starts.
        std::function<std::vector<HandedFd>()> handed_fds;
        // The new process is serving: stop accepting and drain.
        std::function<void(pid_t)> ready;
        // A reload has ended, either way.
        std::function<void()> finished;
        // The new process ended abnormally after `ready`: true when this one
        // serves again.
        std::function<bool(pid_t)> taken_back;
    };

    Reloader(asio::io_context& main_loop, ReloadOptions options, const ServiceNotifier& notifier, Hooks hooks);
    ~Reloader();
    Reloader(const Reloader&) = delete;
    Reloader& operator=(const Reloader&) = delete;

    // Starts a reload (SIGUSR2); one already running makes this a no-op.
    void start();
    // A reload is waiting for its new process.
    bool running() const;
    // Ends a new process that is not ready yet (the old one stops at once).
    void abandon();

private:
    void watch(pid_t pid);

    struct State;
    asio::io_context& main_loop_;
    ReloadOptions options_;
    const ServiceNotifier& notifier_;
    Hooks hooks_;
    std::shared_ptr<State> state_;
};

}  // namespace vellumgate
