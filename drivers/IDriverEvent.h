// IDriverEvent: how a driver reports a connection it has just accepted onto a sub-channel.
// A non-zero result rejects the connection and the driver closes the sub-channel at once.
#pragma once

class IDriverEvent {
public:
    virtual ~IDriverEvent() = default;
    virtual int incomingRequest(int driver_id, int sub) = 0;
};
