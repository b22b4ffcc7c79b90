// BulkTraffic: long runs of data objects between nodes, for tests that push hard. A pusher
// sends `count` objects of one typeset and size as fast as the node takes them; a collector
// pulls everything a node receives from one sender and checks, per typeset, that the objects
// arrive once, in order and byte for byte. Both run on threads of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class OrvoAPI;

// The payload of object `seq` of a bulk run: the sequence number (4 bytes, little-endian),
// then bytes that depend on the typeset, the sequence number and their position.
std::vector<unsigned char> bulkPayload(unsigned short typeset, uint32_t seq, unsigned size);

class BulkPusher {
public:
    using Report = std::function<void(const std::string&)>;

    // Starts pushing at once; `report` gets "pushedall <typeset> <pushed> <last code>" when done.
    BulkPusher(OrvoAPI& api, unsigned long long din, unsigned short typeset, unsigned count, unsigned size,
               std::chrono::seconds limit, Report report);
    ~BulkPusher();
    BulkPusher(const BulkPusher&) = delete;
    BulkPusher& operator=(const BulkPusher&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class BulkCollector {
public:
    using Report = BulkPusher::Report;

    // Starts pulling at once; `report` gets "collected <received> <out of order> <corrupt>"
    // once `expected` objects came from din or the limit passed.
    BulkCollector(OrvoAPI& api, unsigned long long din, unsigned expected, std::chrono::seconds limit,
                  Report report);
    ~BulkCollector();
    BulkCollector(const BulkCollector&) = delete;
    BulkCollector& operator=(const BulkCollector&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
