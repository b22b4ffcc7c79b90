// The measurements every system goes through, written once: round trips of one object and a
// one-way push series, each bounded by a time cap. A measured system supplies a Prober (the
// measuring side) and an echo side that answers with the same small protocol.
#pragma once

#include <cstdint>
#include <string>

#include "BenchSupport.h"

namespace bench {

// Kinds of the objects exchanged; the node uses them as typesets, the other systems as a
// frame tag, and the Python driver script uses the same numbers.
enum class Kind : uint16_t { Echo = 1, StreamBegin = 2, Stream = 3, StreamReport = 4 };

// One measurement run between two processes.
struct Plan {
    uint32_t payloadSize = 8;
    long roundTrips = 0;
    long pushed = 0;         // objects of the one-way series; 0 for none
    double capSeconds = 5;   // bound of each series
    int echoPort = 0;        // where the echo side listens
    int proberPort = 0;      // where the measuring side listens (the node needs one)
    bool discovery = false;  // node: beacon reception on
};

// The measuring side of one system.
class Prober {
public:
    virtual ~Prober() = default;
    // Builds the object that send() transmits; a series sends the same object again and again.
    virtual void load(Kind kind, const Bytes& body) = 0;
    // Sends the loaded object once, waiting for room no later than the limit.
    virtual bool send(Clock::time_point limit) = 0;
    // Waits until the limit for the next object from the echo side, which must be of the
    // given kind; its body is stored when asked for.
    virtual bool receive(Kind kind, Bytes* body, Clock::time_point limit) = 0;
};

// Runs the round trips and, when planned, the push series, and reports their figures:
// rtt_median_ms, rtt_p99_ms, rtt_samples, push_planned, push_pushed,
// push_objects (taken by the receiver) and push_seconds (first push to last arrival).
// Non-zero when a series failed (what it measured is still reported).
int runProbe(Prober& prober, const Plan& plan, const RoleIo& io);

// The echo side's count of a push series: started by the StreamBegin object (which carries
// the series' deadline and length), due for its StreamReport once every object has arrived
// or the deadline has passed, whichever comes first.
class StreamTally {
public:
    void begin(const unsigned char* body, size_t size);
    void arrived();
    bool due() const;
    // The report's body; the tally is finished afterwards.
    Bytes takeReport();
    // When due() must be checked again at the latest.
    Clock::time_point nextCheck(Clock::time_point idle) const;

private:
    bool running_ = false;
    uint64_t deadline_ = 0;
    uint64_t expected_ = 0;
    uint64_t count_ = 0;
    uint64_t lastArrival_ = 0;
};

}  // namespace bench
