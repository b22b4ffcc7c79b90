// ScopedPeerClock: a peer clock that reads a fixed time plus the DIN asked about, installed
// for the life of the object, so tests can tell which node's clock a message consulted.
#pragma once

#include <cstdint>

#include "runtime/PeerClock.h"

class ScopedPeerClock : public PeerClock {
public:
    explicit ScopedPeerClock(uint64_t baseMillis);
    ~ScopedPeerClock() override;
    ScopedPeerClock(const ScopedPeerClock&) = delete;
    ScopedPeerClock& operator=(const ScopedPeerClock&) = delete;

    uint64_t get_current_time_millis_synced(uint64_t din) override { return base_ + din; }

private:
    uint64_t base_;
    PeerClock* previous_;
};
