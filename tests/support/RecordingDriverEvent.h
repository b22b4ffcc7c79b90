// RecordingDriverEvent: a driver event handler for tests. It records every connection a
// driver reports (driver identifier, sub-channel) and answers with a settable result.
#pragma once

#include <vector>

#include "drivers/IDriverEvent.h"

class RecordingDriverEvent : public IDriverEvent {
public:
    struct Call {
        int driver_id;
        int sub;
    };

    int incomingRequest(int driver_id, int sub) override {
        calls.push_back({driver_id, sub});
        return answer;
    }

    std::vector<Call> calls;
    int answer = 0;  // non-zero rejects the connection
};
