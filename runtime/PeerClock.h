// A remote node's clock as this node estimates it. The engine's time-sync manager installs
// itself here so that message decoders can stamp arrivals without reaching into the engine;
// until one is installed the local clock stands in.
#pragma once

#include <cstdint>

class PeerClock {
public:
    virtual ~PeerClock() = default;
    virtual uint64_t get_current_time_millis_synced(uint64_t din) = 0;

    // The installed clock's reading for din, or the local clock when none is installed.
    static uint64_t syncedMillis(uint64_t din);

    // Installs a clock (null removes it); the previous one is returned.
    static PeerClock* install(PeerClock* clock);
    // Removes the clock only while it is the installed one, so a later clock stays in place.
    static void uninstall(PeerClock* clock);
};
