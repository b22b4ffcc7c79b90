// Broadcasts discovery beacons through an IPv4 driver, for tests that listen in another
// network namespace:  beacon_sender <host:port> <text> <count> <pause-ms>
// The text's characters (no terminator) are handed to the driver as the beacon. Exits 0
// when every beacon was sent, 1 when the driver could not send, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "drivers/URI.h"
#include "drivers/driver_interface_manager.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <host:port> <text> <count> <pause-ms>\n", argv[0]);
        return 2;
    }
    URI uri(_LINK_INET4, argv[1]);
    auto driver = driver_interface_manager::instance()->create_driver(_LINK_INET4, nullptr);
    if (driver == nullptr || driver->init(&uri) == 0) {
        return 1;
    }
    // Exactly the text's bytes: the driver must not read behind them.
    std::vector<char> beacon(argv[2], argv[2] + std::strlen(argv[2]));
    const int count = std::atoi(argv[3]);
    const auto pause = std::chrono::milliseconds(std::atoi(argv[4]));
    for (int i = 0; i < count; ++i) {
        if (driver->send_discovery_beacon(beacon.data(), static_cast<unsigned>(beacon.size())) != 0) {
            return 1;
        }
        std::this_thread::sleep_for(pause);
    }
    return 0;
}
