// The three stages of a clock exchange between an initiator and a responder. The responder
// corrects its estimate of the initiator's clock from stage 1; stage 2 tells the initiator
// whether the two now agree, and stage 3 tells the responder.
#include <cstdlib>

#include "agent/Agent.h"
#include "agent/Network.h"
#include "messages/DME_ATS.h"

namespace {

// Timestamp minus receive time, on their low 32 bits.
int32_t lowDelta(const DME& m) {
    // Subtracting as unsigned and casting back gives the signed gap even when the low 32 bits
    // wrap: a timestamp ending in 5 and a receive time ending in 0xFFFFFFFE give 7.
    uint32_t difference = static_cast<uint32_t>(m.getTimestamp()) - static_cast<uint32_t>(m.getRecvTimestamp());
    return static_cast<int32_t>(difference);
}

// Negates in unsigned arithmetic so that INT32_MIN yields 2147483648 without signed overflow.
uint32_t magnitude(int32_t value) {
    return value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

// Saturates instead of wrapping: 2147483648 from magnitude(INT32_MIN) becomes INT32_MAX.
int32_t clampToInt(uint32_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value); }

}  // namespace

// Only 0x800A and 0x800B are matched explicitly; every other typeset is handled as stage 3.
void Agent::processSyncStage(unsigned long long origin, DME_ATS& m) {
    switch (m.getTypeset()) {
        case 0x800A:
            processSyncStage1(origin, m);
            break;
        case 0x800B:
            processSyncStage2(origin, m);
            break;
        default:
            processSyncStage3(origin, m);
            break;
    }
}

void Agent::processSyncStage1(unsigned long long initiator, DME_ATS& m) {
    // While a negotiation runs, stage 1 is answered only for the node being negotiated with; any
    // other initiator is dropped without a reply.
    if (Network::network_in_negotiation && Network::din_in_processing != initiator) {
        return;
    }
    if (!isKnownNode(initiator)) {
        return;
    }
    getMonitor().incFact(_ats_msg_decoded, 1);
    // The estimate is corrected before the reply goes out, so the 0x800B answer reflects the
    // corrected clock.
    timeSync().processSyncMessage(m, initiator, 0x800A);
    setATSInSyncState(1, initiator);
    sendATSStage(0x800B, initiator);
}

void Agent::processSyncStage2(unsigned long long responder, DME_ATS& m) {
    getMonitor().incFact(_ats_msg_decoded, 1);
    timeSync().processSyncMessage(m, responder, 0x800B);
    int32_t delta = lowDelta(m);
    // Both sides are widened to int64_t so the comparison is signed and neither is converted to
    // the other's type: a delta of -3 against a maximum error of 5 gives 3 <= 5, so the exchange
    // completes.
    if (static_cast<int64_t>(magnitude(delta)) <= static_cast<int64_t>(timeSync().getMaxError())) {
        getMonitor().incFact(_ats_sync_counter, 1);
        getMonitor().avgFact(_ats_delta_avg, delta);
        setATSInSyncState(2, responder);
        sendATSStage(0x800C, responder);
        triggerEvent(EVENT_ATS_SYNC_COMPLETED, responder, 0, 0);
        return;
    }
    // Disagreement leaves the peer in state 1, and stage 1 is restarted only while the time-sync
    // entry for the responder exists and is running.
    setATSInSyncState(1, responder);
    if (timeSync().hasEntry(responder) && timeSync().getEntry(responder).running) {
        sendATSStage(0x800A, responder);
    }
}

void Agent::processSyncStage3(unsigned long long initiator, DME_ATS& m) {
    // Unlike stage 2, stage 3 does not pass the message to the time sync; it only records the
    // result and compares nothing against the maximum error.
    uint32_t delta = magnitude(lowDelta(m));
    getMonitor().incFact(_ats_msg_decoded, 1);
    getMonitor().incFact(_ats_sync_counter, 1);
    setATSInSyncState(2, initiator);
    getMonitor().avgFact(_ats_delta_avg, clampToInt(delta));
    triggerEvent(EVENT_ATS_SYNC_COMPLETED, initiator, 0, 0);
    // Only during a negotiation is the magnitude also written to the local status.
    if (Network::network_in_negotiation) {
        node_info_t& status = *getLocalStatus();
        status.oCap_net = static_cast<int64_t>(delta);
        status.net_in_sync = true;
    }
}
