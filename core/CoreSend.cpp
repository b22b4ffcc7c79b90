// The way out of the node: destination resolution, mode preconditions, channel choice and
// opening (TCP connection plus connection header), stamping and framing.
#include <algorithm>

#include "core/Core.h"
#include "drivers/IDriver.h"
#include "drivers/URI.h"
#include "messages/DME_ACK.h"
#include "messages/DME_ATS.h"
#include "messages/DME_SYS.h"
#include "messages/NetworkState.h"
#include "nodes/OrvoNode.h"
#include "protocol/ChannelContext.h"
#include "protocol/ProtoORVOFIXHBV3.h"
#include "runtime/Log.h"

namespace {

// Index meaning "no channel", as returned by the node's channel lookups and compared against
// before channels_ is indexed.
constexpr unsigned short kNoChannel = 0xFFFF;
// Silence on a channel after which channelsDME asks the peer to acknowledge the next non-ATS
// message.
constexpr uint64_t kAckAfterSilenceMillis = 10000;
// Output a connection may have waiting before queued messages for it are held back.
constexpr size_t kCongestedBytes = 1024 * 1024;

// User data is the DME_ID_USR typeset; only it is deferred by the back-off policy, made to wait
// for a clock exchange in private mode, or counted in the tx buffer figures.
bool isUserData(const DME& dme) { return dme.getTypesetID() == DME_ID_USR; }

}  // namespace

// True when a equals b, or when a is a short DIN equal to the user part of b.
bool isThisNodeDin(unsigned long long a, unsigned long long b) {
    return a == b || (Network::isShortDin(a) && a == Network::userPart(b));
}

// Scans the known nodes in list order and returns the first whose user part matches; if none
// matches, it returns fallback, which callers pass as 0 to mean unknown. It takes the engine lock
// again when called from sendDME, which already holds it.
unsigned long long Core::toFullDin(unsigned long long din, unsigned long long fallback) {
    EngineGuard guard(engineLock_);
    bool shortForm = Network::isShortDin(din);
    Vector<node_network_info_t> known = nodes_.getNodesList();
    for (const node_network_info_t& entry : known) {
        // A short DIN must also be below 2^32; a full DIN matches any known node with the same
        // user part, not only an exact DIN.
        bool match = shortForm ? (din < (1ull << 32) && din == Network::userPart(entry.din))
                               : Network::userPart(entry.din) == Network::userPart(din);
        if (match) {
            return entry.din;
        }
    }
    return fallback;
}

// The steps run in a fixed order: resolve the destination, then local delivery, then back-off
// deferral, then the wait for a running clock exchange, then the mode precondition, then the
// channels. The queue rule relies on the distinct result codes: ORVO_SEND_DEFERRED,
// ERROR_ATS_NOT_SYNCED, ERROR_DIN_UNKNOWN and ERROR_CHANNEL_FAILURE.
int Core::sendDME(DME* dme) {
    EngineGuard guard(engineLock_);
    unsigned long long d = dme->getDestinationDin();
    // With no driver at all, nothing is resolved and the result is a channel failure.
    if (drivers_.getDriversCounter() < 1) {
        return ERROR_CHANNEL_FAILURE;
    }
    // An unknown full DIN is reduced to its user part; the next step resolves that user part when
    // it is a short DIN.
    if (!nodes_.isKnown(d) && !Network::isShortDin(d)) {
        d = Network::userPart(d);
    }
    // The resolved full DIN is written back into the message, so that the stamping, the channels
    // and the counters all see the same destination.
    if (Network::isShortDin(d)) {
        unsigned long long full = toFullDin(d, 0);
        if (full == 0) {
            return ERROR_DIN_UNKNOWN;
        }
        dme->setDestinationDin(full);
        d = full;
    }
    OrvoNode* node = nodes_.getNode(d);
    if (node == nullptr) {
        return ERROR_DIN_UNKNOWN;
    }
    // Read before the message is handled here or goes to a channel, which may take its
    // payload or write and release it meanwhile.
    bool userData = isUserData(*dme);
    bool counted = countedObject(*dme);
    // True only for the message drainSendQueue handed over through handover_ that this node itself
    // owns; only such messages count in deliveryStatistics_.sent.
    bool ownQueued = handover_ != nullptr && handover_->get() == dme && isOwnObject(*dme, status_.din);
    uint32_t payload = static_cast<uint32_t>(dme->getPayloadSize());
    // This matches the per-message amount the queue pass adds for a destination. For example, 100
    // payload bytes give 100 + QUEUED_DDO_OVERHEAD, which is taken off _cor_tx_buffer_size when
    // the message is handed over.
    uint32_t budget = payload + QUEUED_DDO_OVERHEAD;
    // Handed over: user data no longer counts against what waits to be sent.
    auto handedOver = [&] {
        if (userData) {
            getMonitor().decFact(_cor_tx_buffer_count, 1);
            getMonitor().decFact(_cor_tx_buffer_size, budget);
        }
        if (ownQueued) {
            ++deliveryStatistics_.sent;
        }
        return ERROR_NONE;
    };
    // A message addressed to this node is parsed in place and counts as handed over, whatever
    // parseDME returns.
    if (dme->isDestinated(status_.din)) {
        parseDME(dme);
        return handedOver();
    }
    // Under the exponential back-off policy, user data waits during negotiation or before the
    // node's next retry time. applyQueueRule puts a deferred message back at the front without
    // spending a retry.
    if (userData && status_.ddo_policy == ddo_policy_exponential_backoff_retry_on_failure &&
        (Network::network_in_negotiation || timeSync_.get_current_time_millis() < node->getNextRetryTime())) {
        return ORVO_SEND_DEFERRED;
    }
    // While a clock exchange with d runs, only ATS messages pass. waitsForSync keeps the others at
    // the queue's head.
    if (timeSync_.getEntry(d).running && dme->getTypesetID() != DME_ID_ATS && !Network::network_in_negotiation) {
        return ERROR_ATS_NOT_SYNCED;
    }
    int result = isNetworkMode() ? networkSendPrecodition(dme) : privateSendPrecodition(dme);
    // The sent counters move only when both the precondition and a channel succeed.
    if (result == ERROR_NONE && channelsDME(dme, node) == ERROR_NONE) {
        getMonitor().incFact(_cor_dme_sended, 1);
        if (counted) {
            peerCounters().sent(d, payload);
        }
        return handedOver();
    }
    // Under back-off, a failed user-data send moves the node's next retry time, so the deferral
    // check above holds later user data for that node.
    if (userData && status_.ddo_policy == ddo_policy_exponential_backoff_retry_on_failure) {
        node->calculateNextRetryTime();
    }
    // A precondition error takes precedence; otherwise the channels failed.
    return result != ERROR_NONE ? result : ERROR_CHANNEL_FAILURE;
}

// Looks only at the node's last used channel. It is congested when its driver holds
// kCongestedBytes or more of unwritten output for that sub; a missing node, channel, binding or
// driver counts as not congested.
bool Core::channelCongested(unsigned long long destination) {
    OrvoNode* node = nodes_.getNode(destination);
    unsigned short index = node != nullptr ? node->getLastUsedChannel() : kNoChannel;
    ChannelContext* ctx = index != kNoChannel ? channels_.get(index) : nullptr;
    if (ctx == nullptr || !ctx->subAddress) {
        return false;
    }
    IDriver* driver = drivers_.getDriver(static_cast<int>(ctx->subAddress->driver_id));
    return driver != nullptr && driver->queued_bytes(ctx->subAddress->sub) >= kCongestedBytes;
}

// In network mode every message passes the precondition.
int Core::networkSendPrecodition(DME*) { return ERROR_NONE; }

int Core::privateSendPrecodition(DME* dme) {
    // Refused when this node has no DIN, or has no SID outside a negotiation.
    if ((!Network::network_in_negotiation && status_.sid == 0) || status_.din == 0) {
        return ERROR_CORE_STOPPED;
    }
    // Only user data this node originates waits for clock agreement; relayed and system messages
    // go as they are.
    if (dme->getOrigin() != status_.din || !isUserData(*dme)) {
        return ERROR_NONE;
    }
    unsigned long long destination = dme->getDestinationDin();
    SyncEntry entry = timeSync_.getEntry(destination);
    if (entry.in_sync) {
        return ERROR_NONE;
    }
    if (!entry.running) {
        // User data within a private network waits until the clocks agree; the queue rule
        // retries it meanwhile.
        setATSInSyncState(1, destination);
        sendATSStage(0x800A, destination);
        // This tells sendOrHold that the send itself started the exchange, so waitsForSync charges
        // this message a try.
        exchangeStarted_ = true;
    }
    return ERROR_ATS_NOT_SYNCED;
}

int Core::channelsDME(DME* dme, OrvoNode* node) {
    // During a network request the channel on the link being processed is tried first; otherwise
    // the node's best channel is.
    unsigned short first = Network::node_requested_network
                               ? node->getChannelByLink(static_cast<link_t>(Network::din_link_in_processing))
                               : node->getBestChannel();
    if (first != kNoChannel) {
        ChannelContext* ctx = channels_.get(first);
        if (ctx != nullptr) {
            // For example, with the last reception at 5000 and the clock at 16000, the 11000 ms of
            // silence exceed 10000, so an acknowledgement is requested.
            bool silent = timeSync_.get_current_time_millis() - ctx->lastReception > kAckAfterSilenceMillis;
            if (!Network::network_in_negotiation && dme->getTypesetID() != DME_ID_ATS && silent) {
                dme->setFlags(dme->getFlags() | DME::FLAG_ACK_REQUESTED);
            }
            ChannelSend result = sendThroughChannel(dme, node, first);
            // Only NOT_CARRIED falls through to the node's other channels; a first channel that
            // fails to open ends the send as a channel failure.
            if (result != ChannelSend::NOT_CARRIED) {
                return result == ChannelSend::SENT ? ERROR_NONE : ERROR_CHANNEL_FAILURE;
            }
        }
    }
    Vector<unsigned short> indexes = node->getChannels();
    for (unsigned short k : indexes) {
        ChannelContext* ctx = channels_.get(k);
        if (k == first || ctx == nullptr) {
            continue;
        }
        // A dead binding is dropped first. A closed channel is opened only when its openMarker is
        // set; any other channel goes straight to finalizeSending, which fails it unless it has a
        // protocol and an opened driver.
        dropIfDead(*ctx);
        if (!isOpen(*ctx) && ctx->openMarker != 0) {
            if (openChannel(node, k) < 0) {
                continue;
            }
            logDiagnostic("Opened channel for link index %d to DIN %llu\n", static_cast<int>(k), node->getDin());
        }
        if (finalizeSending(dme, ctx) == ERROR_NONE) {
            return ERROR_NONE;
        }
    }
    return ERROR_CHANNEL_FAILURE;
}

Core::ChannelSend Core::sendThroughChannel(DME* dme, OrvoNode* node, unsigned short index) {
    ChannelContext* ctx = channels_.get(index);
    // ctx is dereferenced unchecked: callers pass an index channels_ has already resolved.
    dropIfDead(*ctx);
    if (isOpen(*ctx)) {
        return finalizeSending(dme, ctx) == ERROR_NONE ? ChannelSend::SENT : ChannelSend::NOT_CARRIED;
    }
    if (openChannel(node, index) < 0) {
        // A channel that cannot be opened is passed over once the node's choice is reset.
        ctx->latency = 0xFFFFFFFFu;
        ctx->latencyVariation = 0xFFFFFFFFu;
        return ChannelSend::OPEN_FAILED;
    }
    return finalizeSending(dme, ctx) == ERROR_NONE ? ChannelSend::SENT : ChannelSend::NOT_CARRIED;
}

// Returns the driver id that connected (1 or more), -2 for the no-channel index, or -1 when no
// active driver on the channel's link connects. Every channel is logged first for diagnosis.
int Core::openChannel(OrvoNode* node, unsigned short index) {
    if (index == kNoChannel) {
        logDiagnostic("Channel context %u not found\n", 65535u);
        return -2;
    }
    for (uint32_t i = 0; i < channels_.size(); ++i) {
        if (ChannelContext* c = channels_.get(i)) {
            logDiagnostic("Channel index %u: mapped %d, link %d, address URI %s\n", i, c->openMarker,
                          static_cast<int>(c->link), c->address.getAddress());
        }
    }
    logDiagnostic("Driver counter: %u\n", drivers_.getDriversCounter());
    ChannelContext* ctx = channels_.get(index);
    // Driver ids run from 1 to the driver count. The loop does not run when the context is missing
    // or its openMarker is 0. The index is added to the node before each connect attempt, even one
    // that fails.
    for (uint32_t id = 1; ctx != nullptr && ctx->openMarker != 0 && id <= drivers_.getDriversCounter(); ++id) {
        IDriver* driver = drivers_.getDriver(static_cast<int>(id));
        if (driver != nullptr && driver->is_active() && driver->get_link() == ctx->link) {
            node->addChannel(index);
            if (connectContext(node, id, driver, *ctx)) {
                return static_cast<int>(id);
            }
        }
    }
    logDiagnostic("Failed to open channel for DIN %llu on channel index %u\n", node->getDin(),
                  static_cast<unsigned>(index));
    return -1;
}

// Connects the node's channel on this driver's link; false when the node has no channel there or
// the connect fails.
bool Core::requestNewChannel(OrvoNode* node, unsigned driver_id, IDriver* driver) {
    unsigned short index = node->getChannelByLink(driver->get_link());
    ChannelContext* ctx = index == kNoChannel ? nullptr : channels_.get(index);
    return ctx != nullptr && connectContext(node, driver_id, driver, *ctx);
}

// Opens a sub to the channel's address, binds it, and queues the connection header as a single
// piece. The driver writes it only after the engine lock is released.
bool Core::connectContext(OrvoNode* node, unsigned driver_id, IDriver* driver, ChannelContext& ctx) {
    int sub = -1;
    if (driver->open_sub(&ctx.address, sub) != 0) {
        return false;
    }
    // A sub number the driver hands out again may still be bound to a channel whose connection
    // went; that binding is released before the new one is made.
    releaseStaleBindings(driver_id, sub);
    bindContext(ctx, node->getDin(), driver_id, sub, driver, nullptr);

    auth_header_t header;
    header.sid = status_.sid;
    header.din = status_.din;
    header.features = featureMask_;
    uint8_t wire[AUTH_HEADER_SIZE];
    header.encode(wire);
    OutgoingPiece piece{wire, AUTH_HEADER_SIZE, false};
    std::unique_ptr<OutgoingFrame> none;
    if (driver->queue_frame(sub, &piece, 1, none)) {
        engineLock_.sendAfterRelease(driver, sub);
        return true;
    }
    // A channel whose header did not get through is closed again, so the next send reopens it.
    resetContext(ctx);
    return false;
}

void Core::stampTimestamp(DME* dme) {
    unsigned long long stamp;
    // An 0x800A message is stamped with local time, net-synced in network mode; every other
    // message gets the time synced with its destination.
    if (dme->getTypeset() == 0x800A) {
        stamp = isNetworkMode() ? timeSync_.get_current_time_millis_net_synced() : timeSync_.get_current_time_millis();
    } else {
        stamp = timeSync_.get_current_time_millis_synced(dme->getDestinationDin());
    }
    if (dme->getTypeset() == 0x800E) {
        // Two nodes assigned within one millisecond would otherwise share a temporal part, and
        // a DIN given by its temporal part alone would name both.
        stamp = std::max(stamp, lastAssignmentStamp_ + 1);
        // For example, with lastAssignmentStamp_ at 5000 and the clock at 4990 or 5000, the stamp
        // becomes 5001.
        lastAssignmentStamp_ = stamp;
    }
    dme->setTimestamp(stamp);
}

// Stamps the message, encodes it into the channel's protocol, and schedules the driver write for
// after the engine lock is released. A missing protocol, binding or opened driver, or a refused
// encode, gives a channel failure.
int Core::finalizeSending(DME* dme, const ChannelContext* ctx) {
    if (ctx == nullptr || !ctx->protocol) {
        return ERROR_CHANNEL_FAILURE;
    }
    stampTimestamp(dme);
    IDriver* driver = ctx->subAddress ? drivers_.getDriver(static_cast<int>(ctx->subAddress->driver_id)) : nullptr;
    if (driver == nullptr || !driver->is_opened()) {
        return ERROR_CHANNEL_FAILURE;
    }
    // A queued message goes with its frame; any other is copied into it.
    bool handedOver = handover_ != nullptr && handover_->get() == dme;
    // For the handed-over message, the unique_ptr overload gets the queue's own pointer.
    bool queued = handedOver ? ctx->protocol->protocolEncode(*handover_) != 0 : ctx->protocol->protocolEncode(dme) != 0;
    if (!queued) {
        return ERROR_CHANNEL_FAILURE;
    }
    engineLock_.sendAfterRelease(driver, ctx->subAddress->sub);
    return ERROR_NONE;
}

// Uses the destination node's channel on this link when it has one. Otherwise only the raw link is
// served: the frame is written at once to sub 0 and is not stamped.
int Core::finalizeSending(DME* dme, link_t link) {
    EngineGuard guard(engineLock_);
    if (OrvoNode* node = nodes_.getNode(dme->getDestinationDin())) {
        unsigned short index = node->getChannelByLink(link);
        if (ChannelContext* ctx = index == kNoChannel ? nullptr : channels_.get(index)) {
            return finalizeSending(dme, ctx);
        }
    }
    constexpr int kRawFrameSize = 512;
    IDriver* raw = link == _LINK_RAW ? drivers_.getDriver(_LINK_RAW) : nullptr;
    // For example, a 40-byte header with 480 payload bytes (520 in all) exceeds 512 and is
    // refused.
    if (raw == nullptr || dme->getHeaderSize() + dme->getPayloadSize() > kRawFrameSize) {
        return ERROR_CHANNEL_FAILURE;
    }
    unsigned char frame[kRawFrameSize] = {};
    dme->encodeHeader(frame);
    int header = dme->getHeaderSize();
    dme->encodePayload(frame + header, static_cast<unsigned>(kRawFrameSize - header));
    raw->write(0, frame, header + dme->getPayloadSize());
    return ERROR_NONE;
}

// Goes through sendDME directly, not through the queue; its result is the send's result.
int Core::sendAckMsg(unsigned long long din) {
    DME_ACK ack(din);
    ack.setOrigin(status_.din);
    ack.setTypeset(0x8012);
    ack.calculateChecksum();
    return sendDME(&ack);
}

// A destination is routable when it is known, or when its user part matches a known node.
int Core::canRouteDME(DME* dme) {
    unsigned long long destination = dme->getDestinationDin();
    return nodes_.isKnown(destination) || toFullDin(destination, 0) != 0 ? ERROR_NONE : ERROR_DIN_UNKNOWN;
}

// The send's result is ignored; a failed features message is not retried here.
void Core::sendNodeFeatures(unsigned long long din) {
    DME_SYS features(din);
    features.setValue(featureMask_);
    features.setTypeset(0x8013);
    features.setOrigin(status_.din);
    sendDME(&features);
}

// _ats_msg_decoded counts only the stages that sendDME accepted.
void Core::sendATSStage(unsigned short stage, unsigned long long din) {
    DME_ATS message(din);
    // A node whose offset was corrected once skips the first stage.
    message.setTypeset(stage == 0x800A && timeSync_.getEntry(din).synced_once ? 0x800B : stage);
    message.setOrigin(status_.din);
    if (sendDME(&message) == ERROR_NONE) {
        getMonitor().incFact(_ats_msg_decoded, 1);
    }
}

void Core::setATSInSyncState(unsigned int type, unsigned long long din) { timeSync_.setATSInSyncState(type, din); }
