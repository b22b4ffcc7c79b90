/*
 * Blocks SIGINT and SIGTERM in the calling thread with pthread_sigmask and starts a thread that
 * takes them with sigwait. The two atomic flags link the waiter to the destructor: done_ says
 * sigwait has returned, and closing_, set before the destructor sends its own SIGTERM to the
 * waiter, keeps that wake-up from reaching onSignal.
 */
#include "StopSignals.h"

#include <pthread.h>

#include <csignal>

#include "ExitCodes.h"

namespace orvo {
namespace cli {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> onSignal) {
    sigset_t set = stopSet();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        throw ToolError(kExitFailure, "cannot block SIGINT and SIGTERM");
    }
    waiter_ = std::thread([this, set, onSignal = std::move(onSignal)] {
        int signal = 0;
        int result = sigwait(&set, &signal);
        done_ = true;
        if (result == 0 && !closing_) {
            onSignal(signal);
        }
    });
}

StopSignals::~StopSignals() {
    closing_ = true;
    if (!done_) {
        pthread_kill(waiter_.native_handle(), SIGTERM);
    }
    waiter_.join();
}

// Any number other than the two stop signals, including 0 when none came, prints as "signal".
const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "signal"; }

}  // namespace cli
}  // namespace orvo
