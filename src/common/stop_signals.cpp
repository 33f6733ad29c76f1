/*
 * Blocks the stop signals for good or for a scope, with both paths drawing on one set.
 */
#include "common/stop_signals.hpp"

#include <pthread.h>

#include <csignal>

namespace vellumgate {
namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGUSR2);
    return set;
}

}  // namespace

void block_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalsBlocked::StopSignalsBlocked() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

StopSignalsBlocked::~StopSignalsBlocked() {
    // SIG_SETMASK restores the whole saved mask, so signals blocked before the guard stay blocked.
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace vellumgate
