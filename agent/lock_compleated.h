// lock_compleated: the guard of a node lock on either side. On the joining node it ends the
// lock once the assignment was answered (scheduler event 2); on both sides a lock that stalls
// for 5 seconds forgets the peer, and on the joining node it also frees the node again.
#pragma once

#include <cstdint>

#include "runtime/Scheduler.h"

class Core;

class lock_compleated : public scheduler_interface {
public:
    static constexpr uint64_t TIMEOUT = 5000;
    static constexpr int MASTER_KIND = 1;
    static constexpr int JOINING_KIND = 2;

    lock_compleated(bool master, Core& core, unsigned long long din)
        : scheduler_interface(TIMEOUT), master_(master), core_(core), din_(din) {}

    void function() override;
    void onTimeout() override;

private:
    bool master_;
    Core& core_;
    unsigned long long din_;
};
