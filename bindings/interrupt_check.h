// InterruptCheck: lets a call that blocks with the interpreter lock released notice a
// Ctrl-C. The interpreter runs its signal handlers only when it has control, so the waiting
// call asks it now and then; once a handler has raised, the wait ends and the error goes to
// the script.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

namespace orvo {
namespace bindings {

class InterruptCheck {
public:
    // Asked between waiting passes, without the interpreter lock: false once a signal
    // handler raised. Looks at most every few milliseconds.
    bool operator()() {
        auto now = std::chrono::steady_clock::now();
        if (interrupted_ || now - lastLook_ < kInterval) {
            return !interrupted_;
        }
        lastLook_ = now;
        pybind11::gil_scoped_acquire lock;
        interrupted_ = PyErr_CheckSignals() != 0;
        return !interrupted_;
    }

    // Raises the handler's error in the script; called with the interpreter lock held.
    void raiseIfInterrupted() const {
        if (interrupted_) {
            throw pybind11::error_already_set();
        }
    }

private:
    static constexpr std::chrono::milliseconds kInterval{20};

    std::chrono::steady_clock::time_point lastLook_{};
    bool interrupted_ = false;
};

}  // namespace bindings
}  // namespace orvo
