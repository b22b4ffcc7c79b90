#include "Measurement.h"

#include <algorithm>

#include "runtime/LittleEndian.h"

namespace bench {

namespace {

constexpr int kWarmUps = 5;
constexpr double kSetupSeconds = 30;   // the first objects also wait for the nodes' clock exchange
constexpr double kTripSeconds = 20;    // one round trip at most, even past the cap
constexpr std::chrono::seconds kReportWait{30};  // the receiver's report at most, after the deadline
constexpr size_t kPairSize = 16;  // a begin or report body: two 64-bit fields

Bytes pair64(uint64_t first, uint64_t second) {
    Bytes body(kPairSize);
    le::put64(body.data(), first);
    le::put64(body.data() + 8, second);
    return body;
}

bool roundTrip(Prober& prober, double limitSeconds) {
    Clock::time_point limit = after(limitSeconds);
    return prober.send(limit) && prober.receive(Kind::Echo, nullptr, limit);
}

// The warm-up trips also carry the nodes through their first connection and clock exchange.
bool measureRoundTrips(Prober& prober, const Plan& plan, const RoleIo& io) {
    prober.load(Kind::Echo, payload(plan.payloadSize));
    for (int i = 0; i < kWarmUps; ++i) {
        if (!roundTrip(prober, kSetupSeconds)) {
            return false;
        }
    }
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(std::min(plan.roundTrips, 1L << 20)));
    Clock::time_point cap = after(plan.capSeconds);
    bool ok = true;
    while (static_cast<long>(samples.size()) < plan.roundTrips && Clock::now() < cap) {
        Clock::time_point sent = Clock::now();
        if (!roundTrip(prober, kTripSeconds)) {
            ok = false;
            break;
        }
        samples.push_back(secondsSince(sent) * 1000.0);
    }
    Summary s = summarise(samples);
    report(io, "rtt_median_ms", s.median);
    report(io, "rtt_p99_ms", s.p99);
    report(io, "rtt_samples", static_cast<double>(samples.size()));
    return ok && !samples.empty();
}

// Pushes back to back until the plan's count or the cap; the receiver's report says how many
// it took and when the last one arrived.
bool measurePush(Prober& prober, const Plan& plan, const RoleIo& io) {
    Clock::time_point deadline = after(plan.capSeconds);
    prober.load(Kind::StreamBegin, pair64(clockNanos(deadline), static_cast<uint64_t>(plan.pushed)));
    if (!prober.send(deadline)) {
        return false;
    }
    prober.load(Kind::Stream, payload(plan.payloadSize));
    Clock::time_point start = Clock::now();
    long pushed = 0;
    bool ok = true;
    while (pushed < plan.pushed && Clock::now() < deadline) {
        if (!prober.send(deadline)) {
            ok = Clock::now() >= deadline;  // no room before the cap is the cap, not a failure
            break;
        }
        ++pushed;
    }
    Bytes body;
    ok = prober.receive(Kind::StreamReport, &body, deadline + kReportWait) && ok &&
         body.size() == kPairSize;
    uint64_t taken = ok ? le::get64(body.data()) : 0;
    uint64_t last = ok ? le::get64(body.data() + 8) : 0;
    double seconds = taken > 0 ? std::chrono::duration<double>(fromClockNanos(last) - start).count() : 0;
    report(io, "push_planned", static_cast<double>(plan.pushed));
    report(io, "push_pushed", static_cast<double>(pushed));
    report(io, "push_objects", static_cast<double>(taken));
    report(io, "push_seconds", seconds);
    return ok;
}

}  // namespace

int runProbe(Prober& prober, const Plan& plan, const RoleIo& io) {
    bool ok = measureRoundTrips(prober, plan, io);
    if (ok && plan.pushed > 0) {
        ok = measurePush(prober, plan, io);
    }
    return ok ? 0 : 1;
}

void StreamTally::begin(const unsigned char* body, size_t size) {
    if (size < kPairSize) {
        return;
    }
    deadline_ = le::get64(body);
    expected_ = le::get64(body + 8);
    count_ = 0;
    lastArrival_ = 0;
    running_ = true;
}

void StreamTally::arrived() {
    if (running_) {
        ++count_;
        lastArrival_ = clockNanos(Clock::now());
    }
}

bool StreamTally::due() const {
    return running_ && (count_ >= expected_ || clockNanos(Clock::now()) >= deadline_);
}

Bytes StreamTally::takeReport() {
    running_ = false;
    return pair64(count_, lastArrival_);
}

Clock::time_point StreamTally::nextCheck(Clock::time_point idle) const {
    return running_ ? std::min(idle, fromClockNanos(deadline_)) : idle;
}

}  // namespace bench
