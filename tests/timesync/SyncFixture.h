// SyncFixture: a time-sync manager on a zeroed local status record under a manual clock,
// with a helper that passes one clock-exchange message through it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "agent/Network.h"
#include "api/orvo_types.h"
#include "messages/DME_ATS.h"
#include "runtime/Scheduler.h"
#include "support/ManualClock.h"
#include "timesync/TimeSyncManager.h"

// Remote nodes with distinct user parts (the entries' keys) and a temporal part each.
constexpr uint64_t NODE_A = (7ull << 48) | 0x1000;
constexpr uint64_t NODE_B = (8ull << 48) | 0x2000;

class SyncFixture : public ::testing::Test {
protected:
    void TearDown() override {
        Scheduler::clear();
        Network::clearNegotiation();
    }

    // A message stamped by its sender at timestamp that arrived at receiveTime.
    int receive(uint64_t din, unsigned short stage, uint64_t timestamp, uint64_t receiveTime) {
        DME_ATS message(stage);
        message.setTimestamp(timestamp);
        message.setRecvTimestamp(receiveTime);
        return manager.processSyncMessage(message, din, stage);
    }

    // A stage-1 message whose stamp is delta ms ahead of its arrival (behind when negative).
    int receiveAhead(uint64_t din, int64_t delta) {
        const uint64_t arrival = 1'000'000'000;
        return receive(din, TimeSyncManager::ATS_STAGE_1, arrival + static_cast<uint64_t>(delta), arrival);
    }

    ManualClock clock{1'000'000};
    node_info_t local{};
    TimeSyncManager manager{local};
};
