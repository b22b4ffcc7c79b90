#include "support/PauseRecorder.h"

#include "runtime/Clock.h"

namespace {

// The clock's sink is a plain function, so the live recorder is reached through here.
PauseRecorder* active = nullptr;

}  // namespace

PauseRecorder::PauseRecorder() {
    active = this;
    Clock::setPauseSink(&PauseRecorder::record);
}

PauseRecorder::~PauseRecorder() {
    Clock::setPauseSink(nullptr);
    active = nullptr;
}

void PauseRecorder::record(uint32_t millis) {
    if (active != nullptr) {
        active->pauses_.push_back(millis);
    }
}
