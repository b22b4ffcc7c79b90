/*
 * Implements the fake driver. Reads drain one shared incoming queue in amounts set by the read
 * plan. Each write appends one vector per call unless a planned failure cuts it short, and flush
 * drops queued bytes. Sub-channels are only slots in a set: each open takes the lowest free number
 * below MAX_SUBS, and disable forgets all of them. Counters and the last sub-channel let tests see
 * how the engine called the driver.
 */
#include "support/FakeDriver.h"

#include <algorithm>

FakeDriver::FakeDriver(int mtu, link_t link) : mtu_(mtu), link_(link) {}

void FakeDriver::feed(const std::vector<uint8_t>& bytes) { incoming_.insert(incoming_.end(), bytes.begin(), bytes.end()); }

void FakeDriver::planReads(const std::vector<int>& steps) { readPlan_.assign(steps.begin(), steps.end()); }

void FakeDriver::queueBeacon(const std::vector<uint8_t>& beacon) {
    std::vector<uint8_t> full(beacon);
    // Longer beacons are cut to 255 bytes as well, since resize truncates.
    full.resize(BEACON_SIZE, 0);
    beacons_.push_back(full);
}

std::vector<size_t> FakeDriver::writeSizes() const {
    std::vector<size_t> sizes;
    for (const auto& piece : writes_) {
        sizes.push_back(piece.size());
    }
    return sizes;
}

std::vector<uint8_t> FakeDriver::written() const {
    std::vector<uint8_t> all;
    for (const auto& piece : writes_) {
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

void FakeDriver::failWrite(size_t callIndex, int result) { writeFailures_[callIndex] = result; }

int FakeDriver::init(URI* uri) {
    uri_ = uri;
    return 1;
}

int FakeDriver::enable() {
    active_ = true;
    return 1;
}

int FakeDriver::disable() {
    active_ = false;
    // Disabling closes every sub-channel, so is_opened turns false.
    openSubs_.clear();
    return 1;
}

int FakeDriver::open_sub(const URI*, int& sub) {
    // Hands out the lowest free number; e.g. with 0 and 2 open, the next open gets 1.
    for (int i = 0; i < MAX_SUBS; ++i) {
        if (openSubs_.insert(i).second) {
            sub = i;
            return 0;
        }
    }
    // A non-zero result means every slot is taken.
    return 1;
}

int FakeDriver::close_sub(int sub) {
    openSubs_.erase(sub);
    return 0;
}

// How many bytes this read call may serve, or a negative/zero result to return as is.
int FakeDriver::nextReadStep(int max) {
    if (readPlan_.empty()) {
        // With no plan left, a read may serve up to max.
        return max;
    }
    int step = readPlan_.front();
    readPlan_.pop_front();
    // A plan step larger than the caller's buffer is cut to max, and the rest of that step is not
    // carried over.
    return step <= 0 ? step : std::min(step, max);
}

int FakeDriver::read(int sub, unsigned char* buffer, int max) {
    // Counted even when the plan returns an empty read or an error.
    ++readCalls_;
    lastSub_ = sub;
    int step = nextReadStep(max);
    if (step <= 0) {
        return step;
    }
    // Serves the smaller of the step and what waits; e.g. a step of 100 with 30 bytes queued
    // returns 30.
    int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(step), incoming_.size()));
    std::copy_n(incoming_.begin(), n, buffer);
    incoming_.erase(incoming_.begin(), incoming_.begin() + n);
    return n;
}

int FakeDriver::write(int sub, const unsigned char* data, int length) {
    lastSub_ = sub;
    int result = length;
    // A failure is keyed by call index, which equals the number of writes recorded so far.
    auto failure = writeFailures_.find(writes_.size());
    if (failure != writeFailures_.end()) {
        result = failure->second;
    }
    // Only the bytes the result claims are kept; e.g. length 50 with result 20 keeps 20, and
    // result -1 keeps an empty piece, so a failed call still counts as one write.
    int kept = std::clamp(result, 0, length);
    writes_.emplace_back(data, data + kept);
    return result;
}

// Like the IPv4 driver: what is there, up to count, is discarded at once.
int FakeDriver::flush(int sub, int count) {
    ++flushCalls_;
    lastSub_ = sub;
    // A negative count flushes nothing.
    size_t n = std::min(static_cast<size_t>(std::max(count, 0)), incoming_.size());
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

// Reports every queued byte whatever the sub-channel, since the stream is shared.
int FakeDriver::rx_data_ready(int) { return static_cast<int>(incoming_.size()); }

int FakeDriver::check_discovery_beacon(char* buffer) {
    if (beacons_.empty()) {
        return -1;
    }
    // Copies the full 255 stored bytes, so buffer must hold that many.
    std::copy(beacons_.front().begin(), beacons_.front().end(), buffer);
    beacons_.pop_front();
    // 0 means a beacon was delivered; -1 means none was queued.
    return 0;
}

int FakeDriver::send_discovery_beacon(const char* buffer, unsigned length) {
    beaconsSent_.emplace_back(buffer, buffer + length);
    return 0;
}
