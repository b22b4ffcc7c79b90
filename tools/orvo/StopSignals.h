// Waits for SIGINT or SIGTERM on a thread of its own. Built before the engine starts: the
// signals are blocked in the building thread and so in every thread it starts afterwards,
// and arrive at the waiting thread only.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace orvo {
namespace cli {

class StopSignals {
public:
    // onSignal runs on the waiting thread with the signal's number, once.
    explicit StopSignals(std::function<void(int)> onSignal);
    // Ends the wait if no signal came (without calling onSignal) and joins the thread.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    std::atomic<bool> closing_{false};
    std::atomic<bool> done_{false};
    std::thread waiter_;
};

const char* signalName(int signal);

}  // namespace cli
}  // namespace orvo
