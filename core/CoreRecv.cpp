// The way into the node: verifying and binding incoming connections, and the receive pass
// that acknowledges, measures, screens and then delivers, forwards or drops each message.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "agent/Network.h"
#include "core/Core.h"
#include "drivers/IDriver.h"
#include "nodes/OrvoNode.h"
#include "protocol/ChannelContext.h"
#include "protocol/IProtocol.h"
#include "runtime/Clock.h"

namespace {

constexpr int kHeaderWaits = 500;
constexpr int64_t kLatencyBound = 60000;
constexpr uint32_t kLatencySubstitute = 127;
constexpr unsigned short kNoChannel = 0xFFFF;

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

int Core::incomingRequest(int driver_id, int sub) {
    EngineGuard guard(engineLock_);
    IDriver* driver = drivers_.getDriver(driver_id);
    if (driver == nullptr) {
        return -1;
    }
    if (Network::node_requested_network) {
        return -2;
    }
    if (status_.accept_request_policy == trust_none) {
        return -3;
    }
    // The whole header must be there before it is read, so a slow peer never leaves half of
    // it on the stream to be taken for a frame.
    for (int waits = 0; driver->rx_data_ready(sub) < static_cast<int>(AUTH_HEADER_SIZE); ++waits) {
        if (waits == kHeaderWaits) {
            return -2;
        }
        Clock::pauseMillis(1);
    }
    return acceptPeer(driver_id, sub, driver);
}

int Core::acceptPeer(int driver_id, int sub, IDriver* driver) {
    uint8_t wire[AUTH_HEADER_SIZE];
    if (driver->read(sub, wire, AUTH_HEADER_SIZE) != static_cast<int>(AUTH_HEADER_SIZE)) {
        return -2;
    }
    if (!auth_header_t::verify(wire)) {
        return -3;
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
            return -3;
        }
    }
    if (header.sid == status_.sid) {
        if (!resolved && !nodes_.isKnown(header.din) && (status_.accept_request_policy & 2) == 0) {
            return -3;
        }
        if (status_.lock != 0) {
            std::memcpy(status_.skey, header.key, std::min<size_t>(header.key_length, sizeof status_.skey));
            return -3;
        }
    }
    if (!resolved && !nodes_.isKnown(header.din)) {
        nodes_.addNode(header.din);
    }
    nodes_.updateNodeSid(header.din, header.sid);

    OrvoNode* node = nodes_.getNode(resolved ? nodeDin : header.din);
    if (node == nullptr) {
        return -4;
    }
    if (header.features & 1u) {
        node->setFeatures(header.features);
    }
    int bound = bindIncoming(header, resolved, node, driver_id, sub, driver);
    if (bound != 0) {
        return bound;
    }
    if (status_.din != 0 && (header.features & 1u)) {
        sendNodeFeatures(header.din);
    }
    if (!(Network::network_in_negotiation && header.din == 0)) {
        triggerEvent(EVENT_DIN_ACCEPTED, header.din, 0, 0);
    }
    return 0;
}

int Core::bindIncoming(const auth_header_t& header, bool resolved, OrvoNode* node, int driver_id, int sub,
                       IDriver* driver) {
    // Looked up before the slot's stale bindings go: a peer whose dead connection had the
    // same slot must still find its channel.
    ChannelContext* existing = boundContext(header.din, static_cast<unsigned>(driver_id));
    releaseStaleBindings(static_cast<unsigned>(driver_id), sub);
    if (header.protocol != AUTH_PROTOCOL_FIXHBV3) {
        return -4;
    }
    if (existing == nullptr && resolved) {
        ChannelContext* free = freeContext(*node, driver->get_link());
        if (free == nullptr) {
            return -4;
        }
        bindContext(*free, header.din, static_cast<unsigned>(driver_id), sub, driver, node->getFeaturesWord());
        return 0;
    }
    if (existing != nullptr && subChannelGone(*existing)) {
        // The peer connects again after its earlier connection went: the channel follows it.
        bindContext(*existing, header.din, static_cast<unsigned>(driver_id), sub, driver, node->getFeaturesWord());
        return 0;
    }
    // A new peer, or a second live connection from a known one (both nodes opened a channel
    // at once): either way its frames must be read, so it gets a channel of its own.
    return channels_.createContext(node, static_cast<protocol_t>(header.protocol), static_cast<unsigned>(driver_id), sub)
               ? 0
               : -4;
}

int Core::recvDME() {
    if (status_.accept_request_policy == trust_none) {
        return 0;
    }
    {
        EngineGuard guard(engineLock_);
        if (recvDepth_ == 0) {
            retiredProtocols_.clear();
        }
        ++recvDepth_;
    }
    for (uint32_t i = 0;; ++i) {
        EngineGuard guard(engineLock_);
        if (i >= channels_.size()) {
            break;
        }
        receiveOnChannel(i);
    }
    EngineGuard guard(engineLock_);
    --recvDepth_;
    return 0;
}

void Core::receiveOnChannel(uint32_t index) {
    ChannelContext* ctx = channels_.get(index);
    if (ctx == nullptr || !ctx->protocol) {
        return;
    }
    IProtocol* protocol = ctx->protocol.get();
    if (!protocol->protocolDecodeHeader()) {
        return;
    }
    std::unique_ptr<DME> m = protocol->takeDME()->clone();
    acknowledge(*m);
    updateChannelFigures(*m);
    if (!Network::network_in_negotiation && isThisNodeDin(m->getDestinationDin(), status_.din) &&
        nodes_.isKnown(m->getOrigin())) {
        m->setDestinationDin(status_.din);
    }
    DME* header = m.get();
    int result = isNetworkMode() ? networkRecvDME(protocol, header) : privateRecvDME(protocol, header);
    if (result == ERROR_NONE && m->getDelivery() != 0 && !Network::network_in_negotiation) {
        nodes_.mapToNode(m->getOrigin(), m->getDelivery());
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
    if (forThisNode && (isKnownNode(origin) || Network::network_in_negotiation)) {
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
    return canRouteDME(dme) != ERROR_NONE ? drop(protocol) : forward(protocol, true);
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

int Core::deliver(IProtocol* protocol) {
    if (protocol == nullptr || !protocol->protocolDecodePayload()) {
        return ERROR_INVALID_DME;
    }
    if (parseDME(protocol->takeDME()) == ERROR_NONE) {
        getMonitor().incFact(_cor_dme_received, 1);
    }
    return ERROR_NONE;
}

int Core::forward(IProtocol* protocol, bool countRouted) {
    if (protocol == nullptr || !protocol->protocolDecodePayload()) {
        return ERROR_INVALID_DME;
    }
    queueDME(protocol->takeDME()->clone().release());
    if (countRouted) {
        getMonitor().incFact(_cor_dme_routed, 1);
    }
    return ERROR_NONE;
}

int Core::drop(IProtocol* protocol) {
    if (protocol != nullptr) {
        protocol->protocolHalt();
    }
    return ERROR_DIN_UNKNOWN;
}
