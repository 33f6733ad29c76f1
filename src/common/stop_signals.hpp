// SIGINT and SIGQUIT end serving, SIGUSR2 hands serving over to a new
// process, and only the main thread takes them.
//
// Every other thread of the process is started with all three blocked, so the
// kernel delivers them to the main thread alone. When serving stops, the
// main thread blocks them as well: a second signal then stays pending until
// the process exits instead of meeting the default disposition, which the
// signal set restores as soon as it is destroyed.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace vellumgate {

// Blocks SIGINT, SIGQUIT and SIGUSR2 on the calling thread.
void block_stop_signals();

// Restores the calling thread's signal mask when it goes out of scope.
class StopSignalsBlocked {
public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

// A thread that never takes SIGINT, SIGQUIT or SIGUSR2 (it inherits the
// blocked mask).
template <class F>
std::thread thread_without_stop_signals(F&& body) {
    StopSignalsBlocked blocked;
    return std::thread(std::forward<F>(body));
}

}  // namespace vellumgate
