/*
 * Drives bulk traffic for tests. A pusher thread sends numbered objects of one typeset through the
 * API until its count, the stop flag or its deadline ends it. A collector thread pulls objects
 * from one sender and checks each one against the payload it should have. Both sides build bytes
 * with bulkPayload, so the collector can rebuild any object from its typeset, sequence number and
 * size alone. Each destructor sets the stop flag and joins, so the thread ends before the object's
 * members are destroyed.
 */
#include "support/BulkTraffic.h"

#include <map>
#include <memory>

#include "api/OrvoAPI.h"
#include "messages/DDO.h"
#include "runtime/LittleEndian.h"

namespace {

using steady = std::chrono::steady_clock;

// Back-off used when the transmit queue is full or nothing waits to be pulled, so neither thread
// spins.
constexpr auto kIdlePause = std::chrono::microseconds(200);

// Per-typeset state of the collector; a typeset seen for the first time expects sequence 0, since
// map operator[] value-initialises its entry.
struct TypesetTally {
    uint32_t next = 0;  // the sequence number expected next
};

}  // namespace

std::vector<unsigned char> bulkPayload(unsigned short typeset, uint32_t seq, unsigned size) {
    std::vector<unsigned char> bytes(size);
    for (unsigned i = 0; i < size; ++i) {
        // Filler derived from position, sequence and typeset; e.g. typeset 5, seq 2, byte 10 gives
        // 310 + 14 + 5 = 329, stored mod 256 as 73.
        bytes[i] = static_cast<unsigned char>(i * 31u + seq * 7u + typeset);
    }
    // Payloads shorter than 4 bytes carry no sequence number, and the collector then reads 0.
    if (size >= 4) {
        le::put32(bytes.data(), seq);
    }
    return bytes;
}

BulkPusher::BulkPusher(OrvoAPI& api, unsigned long long din, unsigned short typeset, unsigned count, unsigned size,
                       std::chrono::seconds limit, Report report) {
    thread_ = std::thread([this, &api, din, typeset, count, size, limit, report] {
        auto deadline = steady::now() + limit;
        unsigned pushed = 0;
        orvo_error_t code = ERROR_NONE;
        // Ends on the count, the destructor's stop flag or the time limit, whichever comes first.
        while (pushed < count && !stop_.load() && steady::now() < deadline) {
            // The sequence number is the count accepted so far, so a retried object keeps its
            // number.
            std::vector<unsigned char> payload = bulkPayload(typeset, pushed, size);
            DDO ddo(typeset);
            ddo.setPayload(payload.data(), size);
            code = api.push(din, &ddo);
            if (code == ERROR_NONE) {
                ++pushed;
            } else if (code == ERROR_TX_QUEUE_FULL) {
                std::this_thread::sleep_for(kIdlePause);  // the node sends; room comes back
            } else {
                // Any other error ends the run, and the report then carries that code instead of
                // ERROR_NONE.
                break;
            }
        }
        // Sent even after an early stop; the pushed count shows how far the run got.
        report("pushedall " + std::to_string(typeset) + " " + std::to_string(pushed) + " " + std::to_string(code));
    });
}

BulkPusher::~BulkPusher() {
    stop_.store(true);
    thread_.join();
}

BulkCollector::BulkCollector(OrvoAPI& api, unsigned long long din, unsigned expected, std::chrono::seconds limit,
                             Report report) {
    thread_ = std::thread([this, &api, din, expected, limit, report] {
        auto deadline = steady::now() + limit;
        std::map<unsigned short, TypesetTally> tallies;
        unsigned received = 0;
        unsigned disordered = 0;
        unsigned corrupt = 0;
        while (received < expected && !stop_.load() && steady::now() < deadline) {
            DDO* out = nullptr;
            // A failed pull and an empty pull are both treated as nothing waiting.
            if (api.pull(din, &out) != ERROR_NONE || out == nullptr) {
                std::this_thread::sleep_for(kIdlePause);
                continue;
            }
            // The collector owns each pulled object, which is freed at the end of the iteration.
            std::unique_ptr<DDO> ddo(out);
            ++received;
            unsigned size = ddo->getPayloadSize();
            std::vector<unsigned char> bytes(size);
            ddo->getPayloadAsBinary(bytes.data(), 0, size);
            uint32_t seq = size >= 4 ? le::get32(bytes.data()) : 0;
            TypesetTally& tally = tallies[ddo->getTypeset()];
            // A gap or a repeat counts once, because the tally then resyncs to the seq just seen;
            // e.g. 0, 1, 3, 4 counts one disorder, not two.
            if (seq != tally.next) {
                ++disordered;
            }
            tally.next = seq + 1;
            // Rebuilds the expected bytes from the received typeset, seq and size; any byte that
            // differs from this rebuild marks the object corrupt.
            if (bytes != bulkPayload(ddo->getTypeset(), seq, size)) {
                ++corrupt;
            }
        }
        report("collected " + std::to_string(received) + " " + std::to_string(disordered) + " " +
               std::to_string(corrupt));
    });
}

BulkCollector::~BulkCollector() {
    stop_.store(true);
    thread_.join();
}
