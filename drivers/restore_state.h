// restore_state: puts back the accept_request_policy that discovery opened up for a while,
// when kind 1 is triggered or after its time-out.
#pragma once

#include <cstdint>

#include "api/orvo_types.h"
#include "runtime/Scheduler.h"

class restore_state : public scheduler_interface {
public:
    static constexpr uint64_t TIMEOUT = 10000;

    restore_state(node_info_t& status, uint8_t policy) : scheduler_interface(TIMEOUT), status_(status), policy_(policy) {}

    void function() override { status_.accept_request_policy = static_cast<accept_request_policy_t>(policy_); }
    void onTimeout() override { function(); }

private:
    node_info_t& status_;
    uint8_t policy_;
};
