// The timed steps of assigning the network to a joining node, on the assigning side: the lock
// answer is awaited (node_locked), then the clock exchange (network_assign_event), then the
// joining node's answer (reset_event). Each one that runs out ends the negotiation and
// forgets the peer.
#pragma once

#include <cstdint>

#include "runtime/Scheduler.h"

// What the three steps share: the peer, and the clean-up when the step runs out.
class negotiation_step : public scheduler_interface {
public:
    static constexpr uint64_t TIMEOUT = 10000;

    explicit negotiation_step(unsigned long long din) : scheduler_interface(TIMEOUT), din_(din) {}

    void onTimeout() override;
    unsigned long long getDin() const { return din_; }

protected:
    unsigned long long din_;
};

// Waits for the lock answer (scheduler event 1), then starts the clock exchange.
class node_locked : public negotiation_step {
public:
    static constexpr int KIND = 1;

    using negotiation_step::negotiation_step;
    // Lock answers end this wait only while the negotiation with the peer still runs.
    bool canExecute() override;
    void function() override;
};

// Waits for the clock exchange (scheduler event 0, raised with every agreed exchange), then
// sends the assignment.
class network_assign_event : public negotiation_step {
public:
    static constexpr int KIND = 0;
    static constexpr unsigned long long KEY = 1024;

    using negotiation_step::negotiation_step;
    // Only the exchange with the peer counts: another node agreeing is no reason to assign.
    bool canExecute() override;
    void function() override;
};

// Waits for the joining node's answer (scheduler event 2).
class reset_event : public negotiation_step {
public:
    static constexpr int KIND = 2;

    using negotiation_step::negotiation_step;
};
