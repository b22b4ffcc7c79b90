// IDriverEvent: how a driver reports to the engine. The first operation announces a
// connection it has accepted onto a sub-channel; a non-zero result rejects the connection and
// the driver closes the sub-channel at once. The others are used by drivers that serve
// readiness from event loops.
#pragma once

#include <cstdint>

class IDriverEvent {
public:
    virtual ~IDriverEvent() = default;
    virtual int incomingRequest(int driver_id, int sub) = 0;

    // Bytes a new connection must have sent before incomingRequest is called (0: at once).
    virtual int requestSize() { return 0; }
    // Bytes are waiting on an announced sub-channel. False when they cannot be taken now: the
    // driver then stops watching the sub-channel until its next run() pass.
    virtual bool subReadable(int /*driver_id*/, int /*sub*/) { return false; }
    // The connection of an announced sub-channel has gone; the driver frees the slot after.
    virtual void subLost(int /*driver_id*/, int /*sub*/) {}
    // A beacon datagram may be read. False when beacons are to stay where they are for now:
    // the driver then stops watching its beacon socket until its next run() pass.
    virtual bool beaconReadable(int /*driver_id*/) { return false; }
    // Milliseconds a connection may go without progress while the other end owes bytes
    // (an unfinished opening) or does not take them (queued output) before it is closed.
    virtual uint32_t stallTimeoutMillis() { return 30000; }
};
