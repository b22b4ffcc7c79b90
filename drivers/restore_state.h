// restore_state: puts back the accept_request_policy that discovery opened up for a while,
// when kind 1 is triggered or after its time-out.
#pragma once

#include <cstdint>

#include "api/orvo_types.h"
#include "runtime/Scheduler.h"

class restore_state : public scheduler_interface {
public:
    static constexpr uint64_t TIMEOUT = 10000;

    // policy is the level to put back; temporary the one the node was opened up to meanwhile.
    restore_state(node_info_t& status, uint8_t policy, uint8_t temporary = trust_all)
        : scheduler_interface(TIMEOUT), status_(status), policy_(policy), temporary_(temporary) {}

    // Only while the level is still the temporary one: a level the application set meanwhile
    // is its choice and stays.
    void function() override {
        if (status_.accept_request_policy == temporary_) {
            status_.accept_request_policy = static_cast<accept_request_policy_t>(policy_);
        }
    }
    void onTimeout() override { function(); }

private:
    node_info_t& status_;
    uint8_t policy_;
    uint8_t temporary_;
};
