// Helpers for tests of a driver table on real sockets: an IPv4 address on loopback for one
// of its drivers, and a connection from the test that the table takes in.
#pragma once

#include "drivers/DriversTab.h"
#include "drivers/URI.h"
#include "support/RecordingDriverEvent.h"

// 127.0.0.1 and the port, as an IPv4 driver takes its address.
URI loopbackUri(int port);

// Connects to 127.0.0.1:port and runs the table until its handler has been told of one more
// connection (bounded): the sub-channel the driver took it on, -1 when none came. peer is the
// test's end (-1 when connecting failed); the caller closes it.
int acceptThroughTable(DriversTab& drivers, const RecordingDriverEvent& events, int port, int& peer);
