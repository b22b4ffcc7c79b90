// LoopbackDriver: an IPv4 driver made through the registry for 127.0.0.1 and a port that
// was free, with a recording event handler; and helpers that link two of them.
#pragma once

#include <cstddef>
#include <memory>

#include "drivers/IDriver.h"
#include "drivers/URI.h"
#include "support/RecordingDriverEvent.h"

struct LoopbackDriver {
    LoopbackDriver();

    bool start() { return driver->init(&uri) != 0 && driver->enable() != 0; }
    IDriver* operator->() const { return driver.get(); }
    int identifier() const;

    int port;
    RecordingDriverEvent events;
    URI uri;
    std::unique_ptr<IDriver> driver;  // declared last: goes before the address it uses
};

// The two ends of one sub-channel: the opener's index and the accepter's.
struct SubLink {
    int outgoing = -1;
    int incoming = -1;
};

// Runs the driver until its handler has been told of `count` connections in all (bounded).
bool runUntilReported(LoopbackDriver& node, size_t count);

// `from` opens a sub-channel to `to`, which runs until it has reported the connection.
bool linkDrivers(LoopbackDriver& from, LoopbackDriver& to, SubLink& link);
