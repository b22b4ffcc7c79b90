/*
 * Connects to a table's listening driver from the test and polls the table until its handler
 * reports the connection.
 */
#include "support/TableConnection.h"

#include <string>

#include "support/SocketTools.h"

URI loopbackUri(int port) { return URI(_LINK_INET4, ("127.0.0.1:" + std::to_string(port)).c_str()); }

int acceptThroughTable(DriversTab& drivers, const RecordingDriverEvent& events, int port, int& peer) {
    // Counting from here means a call recorded before this connection cannot be taken for it.
    size_t before = events.calls.size();
    peer = connectToLoopback(port);
    bool reported = peer >= 0 && waitUntil([&] {
                        drivers.runDrivers();
                        return events.calls.size() > before;
                    });
    return reported ? events.calls.back().sub : -1;
}
