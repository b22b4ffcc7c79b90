// IOrvoApiEvent: the application's handler of asynchronous node events, and the event codes
// the engine raises and maps onto its operations. The library never owns the handler.
#pragma once

#include "api/orvo_types.h"

enum orvo_events_t : int {
    EVENT_DDO_RECEIVED = 1001,
    EVENT_DIN_ACCEPTED = 1002,
    EVENT_FRISBEE_RECEIVED = 1003,
    EVENT_NODE_STATE_RECEIVED = 1004,
    EVENT_ATS_SYNC_COMPLETED = 1005,
    EVENT_FRISBEE_DPERF_COMPLETED = 1006,
    EVENT_NETWORK_DISCOVERED = 1007,
    EVENT_NODE_CONNECTED_TO_NETWORK = 1008,
    EVENT_STREAM_INFO_RECEIVED = 1009,
};

class IOrvoApiEvent {
public:
    virtual ~IOrvoApiEvent() = default;

    virtual void dinAccepted(unsigned long long din) = 0;
    virtual void ddoReceived(int size, unsigned short typeset, unsigned long long origin) = 0;
    virtual void frisbeeReceived(unsigned long long din) = 0;
    virtual void nodeStateReceived(unsigned long long din) = 0;
    virtual void atsSyncCompleted(unsigned long long din) = 0;
    virtual void frisbeeDperfCompleted(unsigned long long din, unsigned int first, unsigned int second) = 0;
    virtual void networkDiscovered(unsigned long long din, unsigned long long sid, link_t link) = 0;
    virtual void nodeConnectedToNetwork(unsigned long long sid, unsigned long long din) = 0;
    virtual void streamInfoReceived(unsigned long long din, stream_type kind, unsigned int value) = 0;
};
