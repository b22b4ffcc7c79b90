/*
 * Implements the public facade by passing each call to the process-wide Agent singleton; the
 * facade keeps no state of its own. Reads and writes of the local status, the monitor, the feature
 * mask, the option setters and the driver discovery run under the engine lock through
 * Core::EngineGuard. remove, push and pull first run the DIN through compleate_din, so a short DIN
 * reaches the agent in its full form, while most other calls pass the DIN unchanged. Status
 * requests and answers are built here as user messages and sent directly with sendDME. The
 * constructors set the hver and event dispatcher, and the destructor and doEnd terminate the
 * agent.
 */
#include "api/OrvoAPI.h"

#include <cstdio>
#include <mutex>

#include "agent/Agent.h"
#include "agent/Network.h"
#include "drivers/URI.h"
#include "drivers/driver_interface_manager.h"
#include "messages/DME_USR.h"
#include "nodes/OrvoNode.h"
#include "runtime/Log.h"

namespace {

// fetch sends a request with the first typeset and no payload, and sendStatus sends an answer with
// the second typeset, carrying the encoded local node record.
constexpr unsigned short kStatusRequest = 0x8004;
constexpr unsigned short kStatusAnswer = 0x8005;

// The singleton is looked up on every call, so every facade instance drives the same agent.
Agent& agent() { return *Agent::instance(); }

// Sends a status message of the given typeset straight away (not through the send queue).
void sendStatusMessage(unsigned long long din, unsigned short typeset, const void* payload, unsigned size) {
    DDO data(typeset);
    data.setPayload(payload, size);
    // The typed payload is wrapped in a user DME addressed to din.
    DME_USR message(din, data);
    // The receiver answers and files status only for nodes it knows, so the message names
    // this node as its origin.
    message.setOrigin(agent().getLocalStatus()->din);
    agent().sendDME(&message);
}

}  // namespace

unsigned long long compleate_din(unsigned long long din) {
    // A DIN that is not short is returned unchanged, with no lookup.
    if (!Network::isShortDin(din)) {
        return din;
    }
    // The agent tries to complete the short DIN from the nodes it knows; a result of 0 means no
    // match, and the number is then promoted instead.
    unsigned long long full = agent().toFullDin(din, 0);
    return full != 0 ? full : Core::promoteShortDin(din);
}

// Uses the same default hver as the one-argument constructor but sets no event dispatcher.
OrvoAPI::OrvoAPI() { agent().setHver("00000"); }

OrvoAPI::OrvoAPI(IOrvoApiEvent* handler) {
    agent().setHver("00000");
    agent().setEventDispatcher(handler);
}

OrvoAPI::OrvoAPI(IOrvoApiEvent* handler, const char* hver) {
    agent().setHver(hver);
    agent().setEventDispatcher(handler);
}

// Terminates the shared agent, so destroying any one facade stops the node for all the others.
OrvoAPI::~OrvoAPI() { agent().terminate(); }

const char* OrvoAPI::getVersion() const { return "0.22.0"; }

const char* OrvoAPI::getBuildInfo() const {
    static std::mutex bufferLock;
    // One buffer is shared by every caller and rewritten on each call; snprintf cuts any text
    // longer than 511 characters.
    static char buffer[512];
    std::lock_guard<std::mutex> guard(bufferLock);
    std::snprintf(buffer, sizeof buffer, "%s\n%s - %d\n%s\n%s", __VERSION__, "GNU libstdc++", __GLIBCXX__, "Linux",
                  listAvailableDrivers());
    return buffer;
}

const char* OrvoAPI::listAvailableDrivers() const {
    return driver_interface_manager::instance()->list_available_drivers();
}

orvo_error_t OrvoAPI::doInit(unsigned long long sid, unsigned long long din) {
    // The local DIN is registered as reachable over the loopback link before the user part is
    // initialized.
    URI loopback(_LINK_ORVO, "loopback");
    agent().addNode(din, &loopback);
    return agent().initialize_user_part(sid, din);
}

int OrvoAPI::doPerform(performs_mode_t mode) { return agent().performs(mode); }

orvo_error_t OrvoAPI::doReset() {
    // The core is halted before the reset; a nonzero reset result is returned as the error code,
    // and the statistics are reset only after a successful reset.
    agent().coreHalt();
    int result = agent().reset();
    if (result != 0) {
        return static_cast<orvo_error_t>(result);
    }
    return doStatisticsReset();
}

orvo_error_t OrvoAPI::doEnd() {
    agent().terminate();
    return ERROR_NONE;
}

orvo_error_t OrvoAPI::doStatisticsReset() {
    Core::EngineGuard guard(agent().engineLock());
    // The current local time becomes the new starting point of the monitor's figures.
    agent().getMonitor().resetStatistics(static_cast<long>(agent().getLocalTimeMillis()));
    return ERROR_NONE;
}

node_info_t OrvoAPI::getStatus() const {
    Core::EngineGuard guard(agent().engineLock());
    // The copy is taken under the lock, so the caller gets one consistent snapshot.
    return *agent().getLocalStatus();
}

long long OrvoAPI::getSystemStatistics(syscode_t code) const {
    Core::EngineGuard guard(agent().engineLock());
    return agent().getMonitor().getStatistic(code);
}

orvo_error_t OrvoAPI::enableDriver(link_t link, const char* uri) {
    URI address(link, uri);
    return agent().addDriver(&address);
}

const char* OrvoAPI::errorToString(orvo_error_t code) { return ::errorToString(code); }

// A null depot short-circuits to false without reaching the agent; loadConfiguration does the
// same.
bool OrvoAPI::storeConfiguration(IDepot* depot) { return depot != nullptr && agent().backupTo(*depot); }

bool OrvoAPI::loadConfiguration(IDepot* depot) { return depot != nullptr && agent().restoreFrom(*depot); }

void OrvoAPI::setAcceptRequestsLevel(accept_request_policy_t level) {
    Core::EngineGuard guard(agent().engineLock());
    agent().getLocalStatus()->accept_request_policy = level;
}

void OrvoAPI::setDiscoveryState(discovery_state_t state) {
    Core::EngineGuard guard(agent().engineLock());
    agent().getLocalStatus()->discovery_state = state;
}

void OrvoAPI::setDDOPolicy(ddo_policy_t policy) {
    Core::EngineGuard guard(agent().engineLock());
    agent().getLocalStatus()->ddo_policy = policy;
}

void OrvoAPI::setATSMaxError(int error) { agent().setAtsMaxError(error); }

unsigned long long OrvoAPI::getSyncedTimestamp() const {
    Core::EngineGuard guard(agent().engineLock());
    // The network offset is added to the local clock; for a signed negative offset the cast and
    // the unsigned sum both wrap, so 1000 + (-5) still gives 995.
    return agent().getLocalTimeMillis() + static_cast<unsigned long long>(agent().getLocalStatus()->oCap_net);
}

orvo_error_t OrvoAPI::setOptions(option_t option, unsigned value) {
    Core::EngineGuard guard(agent().engineLock());
    Agent& a = agent();
    // value goes unchanged to the matching setter; an unknown option returns ERROR_UNKNOWN and
    // changes nothing.
    switch (option) {
        case option_set_ddo_rx_buffer_size:
            a.setDDORxBufferSize(value);
            break;
        case option_set_ddo_tx_buffer_size:
            a.setDDOTxBufferSize(value);
            break;
        case option_set_rt_buffer_size:
            a.setRTBufferSize(value);
            break;
        case option_set_max_ddo_retry:
            a.setMaxDDORetry(value);
            break;
        case option_enable_auto_route_on_push_failure:
            a.setAutoRouteOnPushFailure(value);
            break;
        case option_set_route_timeout:
            a.setRouteTimeout(value);
            break;
        case option_set_route_ttl:
            a.setRouteTTL(value);
            break;
        case option_set_packet_status_queue_size:
            a.setPacketStatusQueueSize(value);
            break;
        case option_set_fetch_timeout:
            a.setFetchTimeout(value);
            break;
        default:
            return ERROR_UNKNOWN;
    }
    return ERROR_NONE;
}

orvo_error_t OrvoAPI::addNodeFeatures(feature_t feature) {
    Core::EngineGuard guard(agent().engineLock());
    logDiagnostic("Enabling feature %u\n", static_cast<unsigned>(feature));
    // Features are stored one bit to the left; with an empty mask, feature value 2 gives 0 | (2 <<
    // 1) = 4. Bits already set are kept, and adding the same feature twice changes nothing.
    uint32_t mask = agent().getFeatureMask() | (static_cast<uint32_t>(feature) << 1);
    agent().setFeatureMask(mask);
    logDiagnostic("Current features bitmask: %u\n", mask);
    return ERROR_NONE;
}

Vector<feature_t> OrvoAPI::getNodeFeatures() const {
    Core::EngineGuard guard(agent().engineLock());
    Vector<feature_t> features;
    // The mask is shifted back right by one bit, and only ORVO_FEATURE_1 and ORVO_FEATURE_2 are
    // tested against it.
    uint32_t mask = agent().getFeatureMask() >> 1;
    for (feature_t f : {ORVO_FEATURE_1, ORVO_FEATURE_2}) {
        if (mask & f) {
            features.push_back(f);
        }
    }
    return features;
}

orvo_error_t OrvoAPI::createNetwork() { return agent().createNetwork(); }

orvo_error_t OrvoAPI::unbindNetwork() { return agent().unbindNetwork(); }

// The agent's integer result is passed on as an orvo_error_t.
orvo_error_t OrvoAPI::map(unsigned long long din) { return static_cast<orvo_error_t>(agent().addNode(din)); }

orvo_error_t OrvoAPI::map(unsigned long long din, link_t link, const char* uri) {
    URI address(link, uri);
    return static_cast<orvo_error_t>(agent().addNode(din, &address));
}

// The key is ignored, so this form behaves like the three-argument map.
orvo_error_t OrvoAPI::map(unsigned long long din, link_t link, const char* uri, const char*) {
    return map(din, link, uri);
}

// The short DIN is completed here, while map passes its DIN to the agent as given.
orvo_error_t OrvoAPI::remove(unsigned long long din) { return agent().removeNode(compleate_din(din)); }

Vector<node_network_info_t> OrvoAPI::listNodes() const { return agent().getNodesList(); }

Vector<node_map_entry_t> OrvoAPI::getNodeList() const { return agent().getNodeMapList(); }

orvo_error_t OrvoAPI::discoveryGuard() const {
    Core::EngineGuard guard(agent().engineLock());
    discovery_state_t state = agent().getLocalStatus()->discovery_state;
    // discoverySends decides from the current discovery state whether discovery and join may send.
    return discoverySends(state) ? ERROR_NONE : ERROR_DISCOVERY_DISABLED;
}

orvo_error_t OrvoAPI::discovery(link_t link) {
    // discoveryGuard releases its own lock before returning, so the lock taken below is not nested
    // inside it.
    if (discoveryGuard() != ERROR_NONE) {
        return ERROR_DISCOVERY_DISABLED;
    }
    Core::EngineGuard guard(agent().engineLock());
    // Discovery runs on the given link with sid 0; the sid form below passes _LINK_NONE together
    // with its sid.
    agent().drivers().runDiscovery(link, 0, false);
    return ERROR_NONE;
}

orvo_error_t OrvoAPI::discovery(unsigned long long sid) {
    if (discoveryGuard() != ERROR_NONE) {
        return ERROR_DISCOVERY_DISABLED;
    }
    Core::EngineGuard guard(agent().engineLock());
    agent().drivers().runDiscovery(_LINK_NONE, sid, false);
    return ERROR_NONE;
}

orvo_error_t OrvoAPI::join(unsigned long long sid, link_t link, unsigned) {
    if (discoveryGuard() != ERROR_NONE) {
        return ERROR_DISCOVERY_DISABLED;
    }
    // Unlike discovery, the join call is made without taking the engine lock.
    agent().joinNetwork(sid, link);
    return ERROR_NONE;
}

bool OrvoAPI::nodeHasFeature(unsigned long long din, feature_t feature) const {
    Core::EngineGuard guard(agent().engineLock());
    OrvoNode* node = agent().getNode(din);
    // The node's feature bits are shifted right by one, as in getNodeFeatures; a DIN the registry
    // does not hold gives false.
    return node != nullptr && (static_cast<uint32_t>(feature) & (node->getFeatures() >> 1)) != 0;
}

Vector<unsigned short>* OrvoAPI::listTypesets() const { return agent().getTypesets(); }

orvo_error_t OrvoAPI::addTypeset(unsigned short typeset, typeset_callback_t callback) {
    // The agent's boolean result maps to ERROR_NONE or ERROR_UNKNOWN.
    return agent().addTypeset(typeset, std::move(callback)) ? ERROR_NONE : ERROR_UNKNOWN;
}

orvo_error_t OrvoAPI::push(unsigned long long din, DDO* ddo) {
    // A null object is refused before the DIN is completed.
    if (ddo == nullptr) {
        return ERROR_INVALID_DME;
    }
    return agent().queueUserDDO(compleate_din(din), *ddo);
}

orvo_error_t OrvoAPI::pull(unsigned long long din, DDO** out) {
    return agent().getDDO(compleate_din(din), out);
}

orvo_error_t OrvoAPI::availablesPull(unsigned long long din, unsigned& count) {
    // The DIN goes to the agent as given, without completion.
    return agent().availablesPull(din, count);
}

node_info_t OrvoAPI::status(unsigned long long din) const {
    Core::EngineGuard guard(agent().engineLock());
    OrvoNode* node = agent().getNode(din);
    // A DIN the registry does not hold gives a value-initialized, all-zero record.
    return node != nullptr ? node->getStatus() : node_info_t{};
}

node_info_t OrvoAPI::fetch(unsigned long long din, unsigned short) {
    // The request is sent and the cached status is returned at once, so the result does not
    // include the answer to this request.
    sendStatusMessage(din, kStatusRequest, nullptr, 0);
    return status(din);
}

orvo_error_t OrvoAPI::sendStatus(unsigned long long din) {
    // An unknown DIN is refused before anything is encoded or sent.
    if (!agent().isKnownNode(din)) {
        return ERROR_DIN_UNKNOWN;
    }
    uint8_t record[NODE_INFO_WIRE_SIZE];
    {
        Core::EngineGuard guard(agent().engineLock());
        // The local status is encoded under the lock into a stack buffer, and the lock is released
        // before the message is sent.
        encodeNodeInfo(*agent().getLocalStatus(), record);
    }
    sendStatusMessage(din, kStatusAnswer, record, sizeof record);
    return ERROR_NONE;
}

// These three return an all-zero record and do nothing else.
node_info_t OrvoAPI::unlock(unsigned long long, const char*) { return node_info_t{}; }

node_info_t OrvoAPI::syncNode(unsigned long long, unsigned) { return node_info_t{}; }

node_info_t OrvoAPI::syncNet(unsigned long long, unsigned) { return node_info_t{}; }

void OrvoAPI::setDeliveryFailureHandler(delivery_failure_handler_t handler) {
    agent().setDeliveryFailureHandler(std::move(handler));
}

delivery_statistics_t OrvoAPI::getDeliveryStatistics() const { return agent().getDeliveryStatistics(); }

network_statistics_t OrvoAPI::getPeerStatistics() const { return agent().networkStatistics(); }
