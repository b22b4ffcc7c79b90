// The way into the node: verifying and binding incoming connections, and the receive pass
// that acknowledges, measures, screens and then delivers, forwards or drops each message.
// Bytes are taken in outside the engine lock; frames are decoded and handled under it as far
// as they have come, and a frame cut short goes on when the rest has come.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/Core.h"
#include "drivers/IDriver.h"
#include "messages/NetworkState.h"
#include "nodes/OrvoNode.h"
#include "protocol/ChannelContext.h"
#include "protocol/IProtocol.h"
#include "runtime/Clock.h"
#include "runtime/Log.h"

namespace {

constexpr int64_t kLatencyBound = 60000;
constexpr uint32_t kLatencySubstitute = 127;
constexpr unsigned short kNoChannel = 0xFFFF;
constexpr uint8_t kTrustRouted = 4;
// Times a connection is read and its frames handled per wake-up, so that one busy peer does
// not keep the others waiting.
constexpr int kRoundsPerWakeup = 16;

bool isUserData(const DME& dme) { return dme.getTypesetID() == DME_ID_USR; }

// Smoothed change of the latency, in single precision; saturates instead of overflowing.
uint32_t smoothVariation(uint32_t previousLatency, uint32_t latency, uint32_t previousVariation) {
    float change = std::fabs(static_cast<float>(previousLatency) - static_cast<float>(latency));
    float variation = 0.2f * change + 0.8f * static_cast<float>(previousVariation);
    return variation >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(variation);
}

}  // namespace

bool Core::isKnownNode(unsigned long long din) {
    EngineGuard guard(engineLock_);
    return nodes_.isKnown(din) || toFullDin(din, 0) != 0;
}

// Called by the driver once the whole connection header has come; it is verified at once.
int Core::incomingRequest(int driver_id, int sub) {
    EngineGuard guard(engineLock_);
    IDriver* driver = drivers_.getDriver(driver_id);
    if (driver == nullptr) {
        return INCOMING_NO_DRIVER;
    }
    if (Network::node_requested_network) {
        return INCOMING_NOT_READY;
    }
    if (status_.accept_request_policy == trust_none) {
        return INCOMING_REFUSED;
    }
    if (driver->rx_buffered(sub) < static_cast<int>(AUTH_HEADER_SIZE)) {
        return INCOMING_NOT_READY;  // not all of it has come: it would be read short
    }
    return acceptPeer(driver_id, sub, driver);
}

incoming_result_t Core::acceptPeer(int driver_id, int sub, IDriver* driver) {
    uint8_t wire[AUTH_HEADER_SIZE];
    if (driver->read(sub, wire, AUTH_HEADER_SIZE) != static_cast<int>(AUTH_HEADER_SIZE)) {
        return INCOMING_NOT_READY;
    }
    if (!auth_header_t::verify(wire)) {
        return INCOMING_REFUSED;
    }
    auth_header_t header = auth_header_t::decode(wire);

    unsigned long long nodeDin = header.din;
    bool resolved = header.din != 0;
    if (!nodes_.isKnown(header.din)) {
        nodeDin = toFullDin(header.din, 0);
        resolved = nodeDin != 0;
        if (status_.accept_request_policy == trust_all) {
            if (unknownDIN(header) == 0) {
                nodes_.addNode(header.din);
            }
        } else if (!resolved && !Network::network_in_negotiation) {
            return INCOMING_REFUSED;
        }
    }
    if (header.sid == status_.sid) {
        if (!resolved && !nodes_.isKnown(header.din) && (status_.accept_request_policy & 2) == 0) {
            return INCOMING_REFUSED;
        }
        if (status_.lock != 0) {
            std::memcpy(status_.skey, header.key, std::min<size_t>(header.key_length, sizeof status_.skey));
            return INCOMING_REFUSED;
        }
    }
    if (!resolved && !nodes_.isKnown(header.din)) {
        nodes_.addNode(header.din);
    }
    nodes_.updateNodeSid(header.din, header.sid);

    OrvoNode* node = nodes_.getNode(resolved ? nodeDin : header.din);
    if (node == nullptr) {
        return INCOMING_NO_CHANNEL;
    }
    if (header.features & 1u) {
        node->setFeatures(header.features);
    }
    incoming_result_t bound = bindIncoming(header, resolved, node, driver_id, sub, driver);
    if (bound != INCOMING_ACCEPTED) {
        return bound;
    }
    if (status_.din != 0 && (header.features & 1u)) {
        sendNodeFeatures(header.din);
    }
    if (!(Network::network_in_negotiation && header.din == 0)) {
        triggerEvent(EVENT_DIN_ACCEPTED, header.din, 0, 0);
    }
    return INCOMING_ACCEPTED;
}

incoming_result_t Core::bindIncoming(const auth_header_t& header, bool resolved, OrvoNode* node, int driver_id,
                                     int sub, IDriver* driver) {
    // Looked up before the slot's stale bindings go: a peer whose dead connection had the
    // same slot must still find its channel.
    ChannelContext* existing = boundContext(header.din, static_cast<unsigned>(driver_id));
    releaseStaleBindings(static_cast<unsigned>(driver_id), sub);
    if (header.protocol != AUTH_PROTOCOL_FIXHBV3) {
        return INCOMING_NO_CHANNEL;
    }
    if (existing == nullptr && resolved) {
        ChannelContext* free = freeContext(*node, driver->get_link());
        if (free == nullptr) {
            return INCOMING_NO_CHANNEL;
        }
        bindContext(*free, header.din, static_cast<unsigned>(driver_id), sub, driver, node->getFeaturesWord());
        return INCOMING_ACCEPTED;
    }
    if (existing != nullptr && subChannelGone(*existing)) {
        // The peer connects again after its earlier connection went: the channel follows it.
        // When that connection had this very slot, its binding was released just above.
        if (existing->subAddress) {
            takeBackUnsent(drivers_.getDriver(static_cast<int>(existing->subAddress->driver_id)),
                           existing->subAddress->sub);
        }
        bindContext(*existing, header.din, static_cast<unsigned>(driver_id), sub, driver, node->getFeaturesWord());
        return INCOMING_ACCEPTED;
    }
    // A new peer, or a second live connection from a known one (both nodes opened a channel
    // at once): either way its frames must be read, so it gets a channel of its own.
    return channels_.createContext(node, static_cast<protocol_t>(header.protocol), static_cast<unsigned>(driver_id), sub)
               ? INCOMING_ACCEPTED
               : INCOMING_NO_CHANNEL;
}

bool Core::subReadable(int driver_id, int sub) {
    std::lock_guard<std::recursive_mutex> pass(receiveLock_);
    IDriver* driver;
    {
        EngineGuard guard(engineLock_);
        if (status_.accept_request_policy == trust_none) {
            return false;  // nothing is read at all
        }
        driver = drivers_.getDriver(driver_id);
        if (driver == nullptr) {
            return false;
        }
        if (contextOn(static_cast<unsigned>(driver_id), sub) == nullptr) {
            // A connection no channel uses any more: nobody would ever read it.
            driver->close_sub(sub);
            return true;
        }
    }
    receiveFrom(driver, driver_id, sub);
    return true;
}

void Core::subLost(int driver_id, int sub) {
    EngineGuard guard(engineLock_);
    rxBudget_.forget(RxBudget::Input(static_cast<unsigned>(driver_id), sub));
    IDriver* driver = drivers_.getDriver(driver_id);
    takeBackUnsent(driver, sub);
    while (ChannelContext* ctx = contextOn(static_cast<unsigned>(driver_id), sub)) {
        retire(*ctx);
    }
}

bool Core::beaconReadable(int driver_id) {
    IDriver* driver;
    bool receives;
    {
        EngineGuard guard(engineLock_);
        if (Network::network_in_negotiation) {
            return false;  // join requests wait for the negotiation to end
        }
        driver = drivers_.getDriver(driver_id);
        receives = discoveryReceives(status_.discovery_state);
    }
    if (!receives) {
        // Heard while the node does not listen for beacons: gone.
        char ignored[256];
        if (driver != nullptr) {
            driver->check_discovery_beacon(ignored);
        }
        return true;
    }
    return drivers_.checkDiscoveryPacket();
}

int Core::recvDME() {
    {
        // The policy is the application's and discovery's to change at any time.
        EngineGuard guard(engineLock_);
        if (status_.accept_request_policy == trust_none) {
            return 0;
        }
    }
    std::lock_guard<std::recursive_mutex> pass(receiveLock_);
    for (uint32_t i = 0;; ++i) {
        IDriver* driver = nullptr;
        int driverId = 0;
        int sub = -1;
        {
            EngineGuard guard(engineLock_);
            if (i >= channels_.size()) {
                break;
            }
            ChannelContext* ctx = channels_.get(i);
            if (ctx != nullptr && ctx->subAddress && ctx->protocol) {
                driverId = static_cast<int>(ctx->subAddress->driver_id);
                sub = ctx->subAddress->sub;
                driver = drivers_.getDriver(driverId);
            }
        }
        if (driver != nullptr) {
            receiveFrom(driver, driverId, sub);
        }
    }
    return 0;
}

// Takes in what the connection has (outside the engine lock: it is socket input) and handles
// every frame that has come complete, a few times over while more keeps coming.
void Core::receiveFrom(IDriver* driver, int driver_id, int sub) {
    for (int round = 0; round < kRoundsPerWakeup; ++round) {
        Clock::SharedReading sameTime;  // for the frames these bytes complete
        int taken = driver->receive(sub);
        {
            EngineGuard guard(engineLock_);
            freeRetiredProtocols();
            ChannelContext* ctx = contextOn(static_cast<unsigned>(driver_id), sub);
            if (ctx == nullptr) {
                return;
            }
            ++recvDepth_;
            receiveOnChannel(*ctx);
            --recvDepth_;
        }
        if (taken <= 0) {
            return;
        }
    }
}

void Core::freeRetiredProtocols() {
    // Only between frames: a protocol retired while one of its frames is handled further up
    // this thread's stack must outlive that.
    if (recvDepth_ == 0) {
        retiredProtocols_.clear();
    }
}

void Core::receiveOnChannel(ChannelContext& ctx) {
    IProtocol* protocol = ctx.protocol.get();
    ChannelContext* outer = receiving_;
    receiving_ = &ctx;
    // A handler may rebind the channel: its new protocol is served on the next pass.
    while (protocol != nullptr && ctx.protocol.get() == protocol) {
        if (ctx.inbound.route != InboundFrame::NONE) {
            if (!completeInbound(ctx)) {
                break;
            }
            continue;
        }
        if (rxBudget_.holdAtFrame(ctx) || !protocol->protocolDecodeHeader()) {
            break;
        }
        handleHeader(ctx, protocol);
    }
    receiving_ = outer;
}

// The header is looked at in the protocol's own message: the destination a short DIN is
// taken to mean is put back before the message is handed on.
void Core::handleHeader(ChannelContext& ctx, IProtocol* protocol) {
    DME* m = protocol->takeDME();
    ctx.inbound.origin = m->getOrigin();
    ctx.inbound.delivery = m->getDelivery();
    ctx.inbound.destination = m->getDestinationDin();
    acknowledge(*m);
    updateChannelFigures(*m);
    if (!Network::network_in_negotiation && isThisNodeDin(m->getDestinationDin(), status_.din) &&
        nodes_.isKnown(m->getOrigin())) {
        m->setDestinationDin(status_.din);
    }
    if (isNetworkMode()) {
        networkRecvDME(protocol, m);
    } else {
        privateRecvDME(protocol, m);
    }
}

void Core::acknowledge(const DME& m) {
    if ((m.getFlags() & DME::FLAG_ACK_REQUESTED) != 0 && m.getDestinationDin() == status_.din) {
        sendAckMsg(m.getOrigin());
    }
}

void Core::updateChannelFigures(const DME& m) {
    OrvoNode* node = nodes_.getNode(m.getOrigin());
    if (node == nullptr) {
        return;
    }
    unsigned short last = node->getLastUsedChannel();
    ChannelContext* ctx = last == kNoChannel ? nullptr : channels_.get(last);
    if (ctx != nullptr) {
        uint32_t latency = kLatencySubstitute;
        if (timeSync_.getEntry(m.getOrigin()).in_sync) {
            int64_t measured = static_cast<int64_t>(m.getRecvTimestamp() - m.getTimestamp());
            latency = measured < 0 ? 0 : measured > kLatencyBound ? kLatencySubstitute : static_cast<uint32_t>(measured);
        }
        ctx->latencyVariation = smoothVariation(ctx->latency, latency, ctx->latencyVariation);
        ctx->latency = latency;
        ctx->lastReception = timeSync_.get_current_time_millis();
    }
    // A message from a node ends its back-off.
    node->clearRetry();
}

bool Core::syncDue(const DME& m, unsigned long long origin) {
    return isUserData(m) && timeSync_.hasToSync(origin, m.getTimestamp(), m.getRecvTimestamp());
}

void Core::startSync(unsigned long long din) {
    setATSInSyncState(1, din);
    sendATSStage(0x800A, din);
}

int Core::networkRecvDME(IProtocol*& protocol, DME*& dme) {
    unsigned long long origin = dme->getOrigin();
    bool forThisNode = dme->isDestinated(status_.din) ||
                       Network::userPart(dme->getDestinationDin()) == Network::userPart(status_.din);
    if (!forThisNode) {
        return canRouteDME(dme) != ERROR_NONE ? drop(protocol) : forward(protocol, true);
    }
    if (isKnownNode(origin) || Network::network_in_negotiation) {
        if (syncDue(*dme, origin)) {
            SyncEntry entry = timeSync_.getEntry(origin);
            if (entry.running || entry.synced_once || Network::network_in_negotiation) {
                status_.net_in_sync = false;
            } else {
                startSync(origin);
            }
        }
        return deliver(protocol);
    }
    // From a node this one does not know: taken only when a known neighbour brought it and
    // routed messages are trusted. It is never sent on (through the node's own send queue it
    // would come straight back here, past these checks).
    unsigned long long neighbour = dme->getDelivery();
    if (neighbour == 0 || !nodes_.isKnown(neighbour) || (status_.accept_request_policy & kTrustRouted) == 0) {
        return drop(protocol);
    }
    // The origin lies behind that neighbour: learnt first, so the message is filed with it.
    nodes_.mapToNode(origin, neighbour);
    return deliver(protocol);
}

int Core::privateRecvDME(IProtocol*& protocol, DME*& dme) {
    unsigned long long origin = dme->getOrigin();
    bool sameUser = Network::userPart(dme->getDestinationDin()) == Network::userPart(status_.din);
    bool originKnown = nodes_.isKnown(origin);
    if (dme->isDestinated(status_.din) || (!originKnown && sameUser)) {
        if (originKnown) {
            return deliverLocally(protocol, *dme, origin);
        }
        unsigned long long full = toFullDin(origin, 0);
        if (full != 0) {
            return deliverLocally(protocol, *dme, full);
        }
        if (Network::network_in_negotiation) {
            return deliverLocally(protocol, *dme, origin);
        }
        return status_.accept_request_policy == trust_none ? drop(protocol) : deliver(protocol);
    }
    if (originKnown) {
        return sameUser ? deliverLocally(protocol, *dme, origin) : forward(protocol, true);
    }
    if (toFullDin(origin, 0) != 0 || status_.accept_request_policy == trust_none) {
        return drop(protocol);
    }
    return forward(protocol, false);
}

int Core::deliverLocally(IProtocol* protocol, const DME& m, unsigned long long origin) {
    if (syncDue(m, origin) && !timeSync_.getEntry(origin).synced_once) {
        startSync(origin);
    }
    return deliver(protocol);
}

int Core::deliver(IProtocol* protocol) { return takeInbound(protocol, InboundFrame::DELIVER); }

int Core::forward(IProtocol* protocol, bool countRouted) {
    return takeInbound(protocol, countRouted ? InboundFrame::FORWARD : InboundFrame::FORWARD_UNCOUNTED);
}

// Records where the frame goes and finishes it when its payload has come; otherwise the
// channel finishes it when the rest arrives.
int Core::takeInbound(IProtocol* protocol, int route) {
    if (protocol == nullptr || receiving_ == nullptr || receiving_->protocol.get() != protocol) {
        return ERROR_INVALID_DME;
    }
    receiving_->inbound.route = static_cast<InboundFrame::Route>(route);
    completeInbound(*receiving_);
    return ERROR_NONE;
}

bool Core::completeInbound(ChannelContext& ctx) {
    ProtoORVOFIXHBV3* protocol = ctx.protocol.get();
    int decoded = protocol->protocolDecodePayload();
    if (decoded == IProtocol::PAYLOAD_INCOMPLETE) {
        return false;
    }
    InboundFrame frame = ctx.inbound;
    ctx.inbound.route = InboundFrame::NONE;
    if (decoded != IProtocol::PAYLOAD_DECODED) {
        return true;  // refused: its payload is skipped as it comes
    }
    DME* message = protocol->takeDME();
    message->setDestinationDin(frame.destination);
    if (frame.route == InboundFrame::DELIVER) {
        bool counted = countedObject(*message);
        uint64_t payload = message->getPayloadSize();  // before the agent takes it
        payloadTakeable_ = true;
        int taken = parseDME(message);
        payloadTakeable_ = false;
        if (taken == ERROR_NONE) {
            getMonitor().incFact(_cor_dme_received, 1);
            if (counted) {
                peerCounters().received(frame.origin, payload);
            }
        }
    } else {
        queueDME(message->clone().release());
        if (frame.route == InboundFrame::FORWARD) {
            getMonitor().incFact(_cor_dme_routed, 1);
        }
    }
    if (frame.delivery != 0 && !Network::network_in_negotiation) {
        nodes_.mapToNode(frame.origin, frame.delivery);
    }
    protocol->releasePayload();
    return true;
}

void Core::chargeRxBudget(unsigned long long origin, unsigned payloadSize) {
    rxBudget_.charge(receiving_, origin, payloadSize);
}

void Core::releaseRxBudget(unsigned payloadSize) {
    if (rxBudget_.release(payloadSize)) {
        recvLoop_.wake();  // the receiving thread lets the held-back connections go
    }
}

// Once the budget has room, the held-back connections are read again, first what they had
// already taken in; each is held again at its next frame if the budget fills meanwhile. They
// take turns at going first.
void Core::resumeHeldInputs() {
    std::vector<RxBudget::Input> held;
    {
        EngineGuard guard(engineLock_);
        held = rxBudget_.takeResumable();
    }
    for (const auto& [driverId, sub] : held) {
        IDriver* driver;
        {
            EngineGuard guard(engineLock_);
            driver = drivers_.getDriver(static_cast<int>(driverId));
        }
        if (driver != nullptr) {
            driver->hold_input(sub, false);
            receiveFrom(driver, static_cast<int>(driverId), sub);
        }
    }
}

int Core::drop(IProtocol* protocol) {
    if (protocol != nullptr) {
        protocol->protocolHalt();
    }
    return ERROR_DIN_UNKNOWN;
}

// A channel whose frame has not advanced for the stall time-out is closed; the others are
// left alone. inFrame tells whether any channel is in the middle of a frame.
void Core::closeStalledChannels(int64_t now, bool& inFrame) {
    int64_t timeout = stallTimeout_.load();
    for (uint32_t i = 0; i < channels_.size(); ++i) {
        ChannelContext* ctx = channels_.get(i);
        if (ctx == nullptr || !ctx->subAddress || !ctx->protocol || !ctx->protocol->inFrame()) {
            continue;
        }
        if (rxBudget_.isHeld(*ctx)) {
            ctx->protocol->restartStallClock(now);  // the wait is this node's own doing
            continue;
        }
        if (!ctx->protocol->stalled(now, timeout)) {
            inFrame = true;
            continue;
        }
        logDiagnostic("Closed sub-channel %d of DIN %llu: a frame stalled for %lld ms\n", ctx->subAddress->sub,
                      static_cast<unsigned long long>(ctx->subAddress->din), static_cast<long long>(timeout));
        resetContext(*ctx);
    }
}
