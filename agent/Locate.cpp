#include "agent/Locate.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "agent/Agent.h"
#include "agent/Network.h"
#include "agent/PassOn.h"
#include "drivers/URI.h"
#include "messages/DME_LCT.h"
#include "runtime/Log.h"

namespace {

constexpr unsigned short kLocateRequest = 0x8002;
constexpr unsigned short kLocateAnswer = 0x8003;
constexpr uint8_t kTrustRouted = 4;
constexpr auto kWaitingPass = std::chrono::microseconds(1000);

bool trustsRouted(Core& core) { return (core.getLocalStatus()->accept_request_policy & kTrustRouted) != 0; }

// Marks the kind of link the message arrived on.
void markLink(DME_LCT& m) {
    const URI* reception = m.getReceptionURI();
    int link = reception != nullptr ? static_cast<int>(reception->getLink()) : -1;
    if (link >= 0 && link < 32) {
        m.setLinkMask(m.getLinkMask() | (1u << link));
    }
}

// Folds the hop the message just made into the path figures. A stamp later than the
// arrival (clocks that disagree) counts as no time at all, and a hop of no time counts as
// one millisecond for the rate, so no division by zero and no wrapped delay.
void measureHop(DME_LCT& m) {
    markLink(m);
    uint64_t transit = m.getRecvTimestamp() > m.getTimestamp() ? m.getRecvTimestamp() - m.getTimestamp() : 0;
    auto delay = static_cast<uint32_t>(std::min<uint64_t>(transit, std::numeric_limits<uint32_t>::max()));
    m.setPathDelay(std::max(m.getPathDelay(), delay));
    double seconds = transit == 0 ? 0.001 : static_cast<double>(transit) / 1000.0;
    auto rate = static_cast<uint32_t>(DME_LCT::HEADER_SIZE / seconds);
    m.setPathRate(std::min(m.getPathRate(), rate));
}

void answerRequest(Core& core, DME_LCT& m, unsigned long long local) {
    core.nodes().mapToNode(m.getRequester(), m.getDelivery());
    m.setTypeset(kLocateAnswer);
    m.setOrigin(local);
    m.setDestinationDin(m.getTarget());
    core.sendDME(&m);
}

void flood(Core& core, DME_LCT& m, unsigned long long origin, unsigned long long local) {
    logDiagnostic("Number of channels in pool: %lu\n", static_cast<unsigned long>(core.channels().size()));
    unsigned long long delivery = origin == local ? 0 : m.getDelivery();
    for (unsigned long long din : passOnTargets(core, origin, m.getRequester(), delivery)) {
        m.setOrigin(local);
        m.setDestinationDin(din);
        core.sendDME(&m);
    }
}

// An answer on its way back to the node that searched.
void forwardAnswer(Core& core, DME_LCT& m) {
    unsigned long long requester = m.getRequester();
    if (!core.nodes().isKnown(requester)) {
        m.setDestinationDin(requester);
        logDiagnostic("Forwarding result: %d\n", core.sendDME(&m));
        return;
    }
    unsigned long long destination = core.toFullDin(requester);
    if (destination == 0) {
        return;
    }
    m.setDestinationDin(destination);
    core.sendDME(&m);
}

// The located node sends the answer back to the node that knew it, which lies behind the
// neighbour that delivered the answer (learnt here, before the answer needs it, rather than
// after it is handled). When that node was this one itself (the request reached it
// directly), the answer goes to the neighbour that brought the request, or this node would
// send it to itself for ever.
void returnAnswer(Core& core, DME_LCT& m, unsigned long long origin, unsigned long long local) {
    if (!trustsRouted(core)) {
        return;
    }
    core.nodes().mapToNode(m.getRequester(), m.getDelivery());
    if (origin != local) {
        core.nodes().mapToNode(origin, m.getDelivery());
    }
    markLink(m);
    m.setOrigin(local);
    m.setDestinationDin(origin != local ? origin : m.getDelivery());
    core.sendDME(&m);
}

}  // namespace

void processLocateRequest(Core& core, DME_LCT* m, unsigned long long origin) {
    if (m->getTtl() == 0) {
        return;
    }
    m->setTtl(static_cast<uint8_t>(m->getTtl() - 1));
    if (Network::isShortDin(m->getTarget())) {
        // A target no known node completes stays as it was, for nodes further on to match.
        m->setTarget(core.toFullDin(m->getTarget(), m->getTarget()));
    }
    unsigned long long local = core.getLocalStatus()->din;
    if (origin != local) {
        // This node's own search, come back by another path, holds nothing new.
        if (m->getRequester() == local) {
            return;
        }
        if (core.nodes().isKnown(m->getTarget())) {
            answerRequest(core, *m, local);
            return;
        }
        if (!core.nodes().isKnown(m->getDelivery())) {
            return;
        }
        if (m->getRequester() != origin) {
            core.nodes().mapToNode(m->getRequester(), m->getDelivery());
        }
    }
    flood(core, *m, origin, local);
}

void processLocateResponse(Core& core, DME_LCT* m, unsigned long long origin) {
    unsigned long long local = core.getLocalStatus()->din;
    if (m->getTarget() == local) {
        returnAnswer(core, *m, origin, local);
        return;
    }
    measureHop(*m);
    if (m->getRequester() == local) {
        core.nodes().mapToNode(m->getTarget(), m->getDelivery());
        return;
    }
    forwardAnswer(core, *m);
}

orvo_error_t Agent::locate(unsigned long long din, int timeout, int ttl, const WaitCheck& keepWaiting) {
    {
        EngineGuard guard(engineLock());
        if (isKnownNode(resolveDin(din))) {
            return ERROR_NONE;
        }
        if (!trustsRouted(*this)) {
            return ERROR_DIN_UNKNOWN;
        }
        unsigned long long local = getLocalStatus()->din;
        lastLocate_ = locate_result_t{};
        DME_LCT request(local, static_cast<unsigned char>(ttl & 0xFF));
        request.setTarget(din);
        request.setRequester(local);
        request.setTypeset(kLocateRequest);
        processSYSDME(local, &request);
    }
    for (int pass = 0; pass < timeout && !searchAnswered(din); ++pass) {
        if (!keepsWaiting(keepWaiting)) {
            break;
        }
        driveEngineOnce(*this);
        std::this_thread::sleep_for(kWaitingPass);
    }
    return isLocated(din) ? ERROR_NONE : ERROR_DIN_UNKNOWN;
}

bool Agent::isLocated(unsigned long long din) {
    EngineGuard guard(engineLock());
    unsigned long long full = toFullDin(din, 0);
    return full != 0 && isKnownNode(full);
}

// The search ends on its answer, not on the route alone: a node can learn the route from the
// answer a moment before it handles the answer itself (one relayed by a neighbour from a node
// it does not know yet), and a search that ended then would leave its result unread.
bool Agent::searchAnswered(unsigned long long din) {
    EngineGuard guard(engineLock());
    return lastLocate_.din != 0 && isLocated(din);
}

locate_result_t Agent::getLocateResult() {
    EngineGuard guard(engineLock());
    return lastLocate_;
}

void Agent::processLocateDME(unsigned long long origin, DME* dme) {
    auto* m = dynamic_cast<DME_LCT*>(dme);
    if (m == nullptr || !trustsRouted(*this)) {
        return;
    }
    if (m->getTypeset() == kLocateRequest) {
        processLocateRequest(*this, m, origin);
        return;
    }
    processLocateResponse(*this, m, origin);
    // The first answer to come home after a search started is the one the search ended on.
    unsigned long long local = getLocalStatus()->din;
    if (m->getRequester() == local && m->getTarget() != local && lastLocate_.din == 0) {
        lastLocate_ = locate_result_t{m->getTarget(), m->getDelivery(), m->getPathRate(), m->getPathDelay(),
                                      m->getLinkMask()};
    }
}
