// The agent's state: identity, options, remote nodes, typesets and the user data queues.
#include "agent/Agent.h"

#include <algorithm>
#include <memory>

#include "agent/Network.h"
#include "agent/StreamTable.h"
#include "messages/DME_USR.h"
#include "nodes/OrvoNode.h"
#include "runtime/Scheduler.h"

namespace {

// Bits 48 to 63 of a 64-bit SID or DIN: the user part, which survives leaving a network.
constexpr uint64_t kUserPartMask = 0xFFFFull << 48;

// Raises a value up to its floor and keeps larger ones: atLeast(0, 1) is 1, atLeast(5, 1) is 5.
uint32_t atLeast(uint32_t value, uint32_t floor) { return value <= floor ? floor : value; }

}  // namespace

Agent* Agent::instance() {
    // A function-local static, so there is one Agent per process, built on the first call.
    static Agent agent;
    return &agent;
}

Agent::Agent() { resetState(); }

void Agent::backup(IDepot& depot) { backupTo(depot); }

void Agent::restore(IDepot& depot) { restoreFrom(depot); }

int Agent::unknownDIN(auth_header_t&) { return 0; }

void Agent::resetState() {
    EngineGuard guard(engineLock());
    node_info_t& status = *getLocalStatus();
    status.sid = 0;
    status.din = 0;
    typesets_.full_clear();
    status.oCap_net = 0;
    status.net_in_sync = false;
    // The power-on time is taken before the statistics are reset, so both start from the same
    // instant.
    status.power_on_time = timeSync().get_current_time_millis();
    getMonitor().resetStatistics(static_cast<long>(status.power_on_time));
    status.ddo_policy = ddo_policy_skip_on_failure;
    status.discovery_state = discovery_sender_only;
    status.accept_request_policy = trust_mapped_and_same_network;
    // unbindNetwork leaves the network through changeIdentity; with SID and DIN already zero, the
    // identity stays zero.
    unbindNetwork();
    Network::join_request_expiry = 0;
    setCoreState(CORE_STOPPED);
}

int Agent::reset() {
    resetState();
    // Streams of the node before the reset mean nothing to the node after it.
    std::lock_guard<std::mutex> guard(streamsLock());
    stream_init();
    return 0;
}

orvo_error_t Agent::initialize_user_part(unsigned long long sid_user, unsigned long long din_user) {
    // Each user part moves into bits 48 to 63. For example, sid_user 0x12 becomes
    // 0x0012000000000000. Bits above the lowest 16 are shifted out.
    return coreInit(sid_user << 48, din_user << 48);
}

orvo_error_t Agent::initialize_temporal_part(unsigned long long din_temporal, unsigned long long sid,
                                             unsigned long long din_user_source, bool as_master) {
    // A zero temporal part is refused before the engine lock is taken, and nothing changes.
    if (din_temporal == 0) {
        return ERROR_CANNOT_INITIALIZE;
    }
    EngineGuard guard(engineLock());
    node_info_t& status = *getLocalStatus();
    // The low 32 bits of the DIN come from din_temporal. Bits 32 to 63 are rebuilt below.
    uint64_t din = (status.din & ~0xFFFFFFFFull) | (din_temporal & 0xFFFFFFFFull);
    uint64_t newSid = sid != 0 ? sid : status.sid;
    uint64_t highTemporal = din_temporal >> 32;
    if (as_master) {
        // A master's SID is its user part, then the temporal high part in bits 32 and up, then the
        // temporal low 32 bits. With user part 0x0012 and din_temporal 0x0000003456789ABC, the SID
        // becomes 0x0012003456789ABC.
        newSid = (((newSid & kUserPartMask) >> 32 | highTemporal) << 32) | (din_temporal & 0xFFFFFFFFull);
    } else {
        // A non-master keeps its SID and clears only bits 44 to 47.
        newSid &= ~(0xFull << 44);
    }
    // The DIN's user part comes from din_user_source, or from the current DIN when that is 0. It
    // is read before coreInit changes anything.
    uint64_t userSource = din_user_source != 0 ? din_user_source : status.din;
    din = (((userSource & kUserPartMask) >> 32 | highTemporal) << 32) | (din & 0xFFFFFFFFull);
    uint64_t previous = status.din;
    orvo_error_t result = coreInit(newSid, din);
    if (result != ERROR_NONE) {
        return result;
    }
    // status.din is read after coreInit, so it is the new DIN. When the old record cannot be
    // moved, a fresh record is added under the new DIN, and addNode's result becomes the return
    // value.
    return moveLocalRecord(previous) ? ERROR_NONE : static_cast<orvo_error_t>(nodes().addNode(status.din));
}

bool Agent::moveLocalRecord(unsigned long long previous) {
    // Left under the old DIN, the record would be listed as a remote node and answer for
    // this node's number.
    unsigned long long din = getLocalStatus()->din;
    // Nothing moves when there was no old DIN, when the DIN did not change, or when no record
    // exists under the old one.
    if (previous == 0 || previous == din || !nodes().isKnown(previous)) {
        return false;
    }
    return nodes().changeNodeDin(previous, din) == ERROR_NONE;
}

orvo_error_t Agent::changeIdentity(unsigned long long sid, unsigned long long din) {
    EngineGuard guard(engineLock());
    node_info_t& status = *getLocalStatus();
    uint64_t previous = status.din;
    // The engine refuses new identifiers while it is in a network; this change is the
    // network's own doing.
    status.sid &= kUserPartMask;
    orvo_error_t result = coreInit(sid, din);
    if (result == ERROR_NONE) {
        // The move's outcome is ignored. Unlike initialize_temporal_part, no record is added when
        // there is nothing to move.
        moveLocalRecord(previous);
    }
    return result;
}

int Agent::setHver(const char* text) {
    Core::setHver(text);
    return 0;
}

int Agent::setEventDispatcher(IOrvoApiEvent* handler) {
    setEventHandler(handler);
    return 0;
}

int Agent::performs(performs_mode_t mode) {
    switch (mode) {
        case PERFORM_CORE_THREAD:
            return coreStartThreads();
        case PERFORM_CORE_NO_THREAD:
            return coreRun();
        default:
            // Unknown modes start nothing and still report ERROR_NONE.
            return ERROR_NONE;
    }
}

orvo_error_t Agent::terminate() { return coreStop(); }

unsigned long long Agent::getLocalTimeMillis() { return timeSync().get_current_time_millis(); }
unsigned long long Agent::getLocalTimeSeconds() { return timeSync().get_current_time_seconds(); }
unsigned long long Agent::getLocalTimeMillisSynced() { return timeSync().get_current_time_millis_net_synced(); }

int Agent::setDDORxBufferSize(uint32_t value) {
    // A buffer smaller than one queued DDO's overhead is raised to that overhead.
    options().ddoRxBufferSize = atLeast(value, QUEUED_DDO_OVERHEAD);
    return ERROR_NONE;
}

int Agent::setDDOTxBufferSize(uint32_t value) {
    options().ddoTxBufferSize = atLeast(value, QUEUED_DDO_OVERHEAD);
    return ERROR_NONE;
}

int Agent::setRTBufferSize(uint32_t value) {
    options().rtBufferSize = atLeast(value, RECEIVED_DDO_OVERHEAD);
    return ERROR_NONE;
}

int Agent::setMaxDDORetry(uint32_t value) {
    // Clamped to the range 1 to 15: 0 becomes 1, and 20 becomes 15.
    options().maxDDORetry = std::min<uint32_t>(atLeast(value, 1), 15);
    return ERROR_NONE;
}

int Agent::setAutoRouteOnPushFailure(uint32_t value) {
    // Any nonzero value is stored as 1.
    options().autoRouteOnPushFailure = value != 0 ? 1 : 0;
    return ERROR_NONE;
}

int Agent::setRouteTimeout(uint32_t value) {
    // This setter and the three after it store the value as given, 0 included.
    options().routeTimeout = value;
    return ERROR_NONE;
}

int Agent::setRouteTTL(uint32_t value) {
    options().routeTTL = value;
    return ERROR_NONE;
}

int Agent::setPacketStatusQueueSize(uint32_t value) {
    options().packetStatusQueueSize = value;
    return ERROR_NONE;
}

int Agent::setFetchTimeout(uint32_t value) {
    options().fetchTimeout = value;
    return ERROR_NONE;
}

int Agent::setAtsMaxError(int value) {
    EngineGuard guard(engineLock());
    timeSync().setMaxError(value);
    return ERROR_NONE;
}

Vector<node_network_info_t> Agent::getNodesList() {
    EngineGuard guard(engineLock());
    return nodes().getNodesList();
}

Vector<node_map_entry_t> Agent::getNodeMapList() {
    EngineGuard guard(engineLock());
    return nodes().getNodeMapList();
}

orvo_error_t Agent::removeNode(unsigned long long din) {
    EngineGuard guard(engineLock());
    OrvoNode* node = nodes().getNode(din);
    if (node == nullptr) {
        return ERROR_DIN_UNKNOWN;
    }
    // The node's pending data is freed first, so its receive budget is returned before the record
    // disappears.
    releaseReceived(*node);
    nodes().remove(din);
    // Messages still waiting for the node are released with it.
    removeQueued([din](const DME& m) { return m.getDestinationDin() == din; }, DELIVERY_NODE_REMOVED);
    return ERROR_NONE;
}

OrvoNode* Agent::getNode(unsigned long long din) {
    EngineGuard guard(engineLock());
    // getNode is only asked once the DIN is known. Otherwise the result is null.
    return nodes().isKnown(din) ? nodes().getNode(din) : nullptr;
}

// Always false, whatever the DIN or link.
bool Agent::isLinkedTo(unsigned long long, link_t) { return false; }

bool Agent::addTypeset(unsigned short typeset, typeset_callback_t callback) {
    // Typesets with bit 15 set are the system typesets that parseDME routes to processSYSDME, so
    // they cannot be registered.
    if (typeset & 0x8000) {
        return false;
    }
    EngineGuard guard(engineLock());
    // There is no duplicate check. Registering a typeset twice lists it twice, while the callback
    // map keeps only the latest entry.
    typesets_.push_back(typeset);
    // Without a callback the typeset's data is announced through the event handler.
    if (callback) {
        callbacks_[typeset] = std::move(callback);
    } else {
        // Registering again without a callback drops any earlier callback, so the event handler
        // takes over.
        callbacks_.erase(typeset);
    }
    return true;
}

unsigned long long Agent::resolveDin(unsigned long long din) {
    EngineGuard guard(engineLock());
    if (!Network::isShortDin(din) && nodes().isKnown(din)) {
        return din;
    }
    // The DIN is its own fallback, so a number that matches no known node comes back unchanged.
    return toFullDin(din, din);
}

orvo_error_t Agent::queueUserDDO(unsigned long long din, DDO& ddo) {
    if (ddo.getTypeset() & 0x8000) {
        return ERROR_INVALID_USER_TYPESET;
    }
    // A nonzero payload size with no buffer behind it is refused.
    if (ddo.getPayloadSize() != 0 && !ddo.hasPayloadBuffer()) {
        return ERROR_INVALID_DME;
    }
    EngineGuard guard(engineLock());
    // The bytes already queued (a negative statistic counts as 0), plus this payload, plus one
    // overhead must fit. For example, 1000 queued bytes and a 200-byte payload need 1200 +
    // QUEUED_DDO_OVERHEAD.
    uint64_t needed = static_cast<uint64_t>(std::max(getMonitor().getStatistic(_cor_tx_buffer_size), 0)) +
                      ddo.getPayloadSize() + QUEUED_DDO_OVERHEAD;
    if (options().ddoTxBufferSize < needed) {
        return ERROR_TX_QUEUE_FULL;
    }
    if (Network::isShortDin(din)) {
        if (!isKnownNode(din)) {
            return ERROR_DIN_UNKNOWN;
        }
        // Known short DINs are completed to full DINs, with 0 as the fallback.
        din = toFullDin(din, 0);
    }
    // The charge goes to the same statistic that the room check above reads.
    getMonitor().incFact(_cor_tx_buffer_size, ddo.getPayloadSize() + QUEUED_DDO_OVERHEAD);
    auto* message = new DME_USR(din, ddo);
    message->setOrigin(getLocalStatus()->din);
    return queueDME(message);
}

orvo_error_t Agent::getDDO(unsigned long long din, DDO** out) {
    EngineGuard guard(engineLock());
    // resolveDin lets short DINs work here. An unknown node reports ERROR_NO_DDO_PRESENT, while
    // availablesPull reports ERROR_DIN_UNKNOWN.
    OrvoNode* node = nodes().getNode(resolveDin(din));
    if (node == nullptr) {
        return ERROR_NO_DDO_PRESENT;
    }
    int result = node->pullDDO(out);
    if (result != 0) {
        return static_cast<orvo_error_t>(result);
    }
    // The receive budget shrinks by the pulled payload, which now belongs to the caller.
    releaseRxBudget((*out)->getPayloadSize());
    return ERROR_NONE;
}

orvo_error_t Agent::availablesPull(unsigned long long din, unsigned& count) {
    EngineGuard guard(engineLock());
    OrvoNode* node = nodes().getNode(resolveDin(din));
    if (node == nullptr) {
        return ERROR_DIN_UNKNOWN;
    }
    count = node->availableDDO();
    return ERROR_NONE;
}

orvo_error_t Agent::unbindNetwork() {
    EngineGuard guard(engineLock());
    // Leaving comes first, while drivers and channels still exist. They are reset and closed
    // afterwards.
    leaveNetwork();
    drivers().resetDrivers();
    closeAllChannels();
    Network::node_requested_network = false;
    return ERROR_NONE;
}

void Agent::leaveNetwork() {
    EngineGuard guard(engineLock());
    node_info_t& status = *getLocalStatus();
    // Keeping only the user parts clears the temporal identity, and changeIdentity moves the local
    // record to match.
    changeIdentity(status.sid & kUserPartMask, status.din & kUserPartMask);
    // The list is copied once, so releasing and dequeuing inside the loop work over a fixed set of
    // DINs.
    Vector<node_network_info_t> known = nodes().getNodesList();
    for (const node_network_info_t& entry : known) {
        if (OrvoNode* node = nodes().getNode(entry.din)) {
            releaseReceived(*node);
        }
        removeQueued([&entry](const DME& m) { return m.getDestinationDin() == entry.din; }, DELIVERY_NETWORK_LEFT);
    }
}

void Agent::releaseReceived(OrvoNode& node) {
    DDO* pulled = nullptr;
    // The loop stops at the first failed or empty pull. Each DDO has its budget returned, and then
    // it is deleted by the unique_ptr.
    while (node.pullDDO(&pulled) == ERROR_NONE && pulled != nullptr) {
        std::unique_ptr<DDO> ddo(pulled);
        releaseRxBudget(ddo->getPayloadSize());
        // Cleared so the null check in the loop condition reflects only the next pull.
        pulled = nullptr;
    }
}
