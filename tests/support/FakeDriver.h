// FakeDriver: an in-memory link driver for tests. It serves a scripted incoming byte stream
// to read/flush in pieces the test chooses and records every write as it was made.
//
// Incoming side: feed() appends bytes to one stream shared by all sub-channels. Each read
// call takes the next step of the read plan: a positive step serves at most that many bytes,
// EMPTY_READ returns 0 even when bytes wait, READ_ERROR returns -1. Once the plan is used up
// every read serves as much as asked and available (0 when nothing waits).
//
// Outgoing side: every write call is kept as its own byte vector, so frame tests can check
// how a message was cut into pieces. failWrite() makes one chosen call come back short or
// failed. Beacons are queued with queueBeacon() and sent ones are kept the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "drivers/IDriver.h"

class FakeDriver : public IDriver {
public:
    static constexpr int DEFAULT_MTU = 1416;
    static constexpr int MAX_SUBS = 8;
    static constexpr int EMPTY_READ = 0;
    static constexpr int READ_ERROR = -1;
    static constexpr size_t BEACON_SIZE = 255;

    explicit FakeDriver(int mtu = DEFAULT_MTU, link_t link = _LINK_INET4);

    // Test controls, incoming side.
    void feed(const std::vector<uint8_t>& bytes);
    void planReads(const std::vector<int>& steps);
    size_t pending() const { return incoming_.size(); }
    int readCalls() const { return readCalls_; }
    int flushCalls() const { return flushCalls_; }
    // The sub-channel of the latest read, write or flush.
    int lastSub() const { return lastSub_; }
    // A beacon for check_discovery_beacon; shorter ones are zero-filled to 255 bytes.
    void queueBeacon(const std::vector<uint8_t>& beacon);

    // Test controls, outgoing side.
    const std::vector<std::vector<uint8_t>>& writes() const { return writes_; }
    std::vector<size_t> writeSizes() const;
    std::vector<uint8_t> written() const;
    // The write call with this index (0 = first) returns result and keeps only that many bytes.
    void failWrite(size_t callIndex, int result);
    const std::vector<std::vector<uint8_t>>& beaconsSent() const { return beaconsSent_; }
    void setActive(bool active) { active_ = active; }

    int init(URI* uri) override;
    int enable() override;
    int disable() override;
    int run() override { return 0; }
    bool is_active() override { return active_; }
    bool is_opened() override { return !openSubs_.empty(); }
    link_t get_link() override { return link_; }
    int get_mtu() override { return mtu_; }
    int get_status() override { return 0; }
    int get_max_subs() override { return MAX_SUBS; }
    int open_sub(const URI* remote, int& sub) override;
    int close_sub(int sub) override;
    bool check_sub_closed_connection(int sub) override { return openSubs_.count(sub) == 0; }
    int read(int sub, unsigned char* buffer, int max) override;
    int write(int sub, const unsigned char* data, int length) override;
    int flush(int sub, int count) override;
    int rx_data_ready(int sub) override;
    int check_discovery_beacon(char* buffer) override;
    int send_discovery_beacon(const char* buffer, unsigned length) override;

private:
    int nextReadStep(int max);

    int mtu_;
    link_t link_;
    bool active_ = true;
    std::deque<uint8_t> incoming_;
    std::deque<int> readPlan_;
    int readCalls_ = 0;
    int flushCalls_ = 0;
    int lastSub_ = -1;
    std::vector<std::vector<uint8_t>> writes_;
    std::map<size_t, int> writeFailures_;
    std::set<int> openSubs_;
    std::deque<std::vector<uint8_t>> beacons_;
    std::vector<std::vector<uint8_t>> beaconsSent_;
};
