// Frisbee probes: the ping probe's request and answer check, and both ends of the throughput
// probe. The counters of a node being measured and the result of this node's own probe are
// written on the receive path and read by the application, so they live under one lock; the
// two are kept apart so that a node measured while it probes reports only its own probe.
#include <mutex>

#include "agent/Agent.h"
#include "agent/Network.h"
#include "agent/ProbeTypesets.h"
#include "messages/DME_DPF.h"
#include "messages/DME_USR.h"
#include "runtime/Clock.h"
#include "runtime/LittleEndian.h"

namespace {

constexpr unsigned kResultSize = 48;

struct ThroughputState {
    std::mutex lock;
    uint64_t requestedPackets = 0;
    uint64_t requestedBlockSize = 0;
    dperf_info_result result{};    // of this node's last probe
    dperf_info_result counters{};  // while another node measures this one
};

ThroughputState& throughput() {
    static ThroughputState state;
    return state;
}

void encodeResult(const dperf_info_result& r, uint8_t* out) {
    const uint64_t fields[] = {r.sender_first_timestamp, r.local_end_timestamp,  r.remote_first_timestamp,
                               r.remote_last_timestamp,  r.remote_pkt_counter,   r.remote_data_counter};
    for (uint64_t field : fields) {
        le::put64(out, field);
        out += 8;
    }
}

void restartCount(dperf_info_result& c, const DME_DPF& packet, uint64_t size) {
    c.sender_first_timestamp = packet.getTimestamp();
    c.remote_first_timestamp = packet.getArrivalTime();
    c.remote_data_counter = size;
    c.remote_pkt_counter = 1;
}

// A count that a result ended (or that never started: the first packet was lost) starts over
// with this packet, so no byte of an earlier probe is counted again.
void countOne(dperf_info_result& c, const DME_DPF& packet, uint64_t size) {
    if (c.remote_pkt_counter == 0) {
        restartCount(c, packet, size);
        return;
    }
    c.remote_pkt_counter += 1;
    c.remote_data_counter += size;
}

}  // namespace

int Agent::sendFrisbee(unsigned long long din) {
    if (Network::isShortDin(din)) {
        din = toFullDin(din, 0);
        if (din == 0) {
            return ERROR_DIN_UNKNOWN;
        }
    }
    uint8_t own[8];
    le::put64(own, getLocalStatus()->din);
    DME_USR request(din, ProbeTypesets::PING_REQUEST);
    request.setOrigin(getLocalStatus()->din);
    request.setPayload(own, sizeof own);
    return sendDME(&request);
}

orvo_error_t Agent::isLastFrisbee(unsigned long long din) {
    // 0 stands for "no answer", so it never matches.
    return din != 0 && takeLastFrisbeeDin(din) ? ERROR_NONE : ERROR_UNKNOWN;
}

void Agent::sendThroughputProbe(unsigned long long din, unsigned packets, unsigned block_size) {
    {
        ThroughputState& state = throughput();
        std::lock_guard<std::mutex> guard(state.lock);
        state.requestedPackets = packets;
        state.requestedBlockSize = block_size;
    }
    DME_DPF packet(block_size);
    packet.setDestinationDin(din);
    packet.setOrigin(getLocalStatus()->din);
    if (packets >= 2) {
        packet.setTypeset(ProbeTypesets::THROUGHPUT_FIRST);
        sendDME(&packet);
        packet.setTypeset(ProbeTypesets::THROUGHPUT_MIDDLE);
        for (unsigned i = 2; i < packets; ++i) {
            sendDME(&packet);
        }
    }
    packet.setTypeset(ProbeTypesets::THROUGHPUT_LAST);
    sendDME(&packet);
}

dperf_info_result Agent::getDperfResult() {
    ThroughputState& state = throughput();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.result;
}

void Agent::countThroughputPacket(unsigned long long origin, DME_DPF& packet) {
    ThroughputState& state = throughput();
    uint64_t size = static_cast<uint64_t>(packet.getPayloadSize());
    uint8_t payload[kResultSize];
    {
        std::lock_guard<std::mutex> guard(state.lock);
        dperf_info_result& c = state.counters;
        switch (packet.getTypeset()) {
            case ProbeTypesets::THROUGHPUT_FIRST:
                restartCount(c, packet, size);
                return;
            case ProbeTypesets::THROUGHPUT_MIDDLE:
                countOne(c, packet, size);
                return;
            default:
                break;
        }
        c.remote_last_timestamp = packet.getArrivalTime();
        countOne(c, packet, size);
        encodeResult(c, payload);
        c.remote_pkt_counter = 0;
    }
    DME_USR result(origin, ProbeTypesets::THROUGHPUT_RESULT);
    result.setOrigin(getLocalStatus()->din);
    result.setPayload(payload, sizeof payload);
    sendDME(&result);
}

void Agent::fileThroughputResult(unsigned long long origin, DME_USR& result) {
    // A payload shorter than the record is not one.
    if (result.getPayloadSize() < static_cast<int>(kResultSize)) {
        return;
    }
    const uint8_t* p = result.payloadData();
    ThroughputState& state = throughput();
    uint64_t packets;
    uint64_t blockSize;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        dperf_info_result& r = state.result;
        r.sender_first_timestamp = le::get64(p);
        r.local_end_timestamp = result.getCompletionTime();
        r.remote_first_timestamp = le::get64(p + 16);
        r.remote_last_timestamp = le::get64(p + 24);
        r.remote_pkt_counter = le::get64(p + 32);
        r.remote_data_counter = le::get64(p + 40);
        packets = state.requestedPackets;
        blockSize = state.requestedBlockSize;
    }
    triggerEvent(EVENT_FRISBEE_DPERF_COMPLETED, origin, packets, blockSize);
}

void Agent::waitForAnswerPass() {
    if (!threadsStarted() && getCoreState() != CORE_STOPPED) {
        recv_logic(this);
        core_logic(this);
    }
    Clock::pauseMillis(1);
}
