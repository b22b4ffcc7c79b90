// OrvoAPI: the library's public entry point. It holds no state: every operation reaches the
// single node agent, and any number of facades may drive it. Destroying one stops the node.
#pragma once

#include <functional>
#include <vector>

#include "api/IDepot.h"
#include "api/IOrvoApiEvent.h"
#include "api/delivery_failure.h"
#include "api/locate_result.h"
#include "api/orvo_types.h"
#include "api/peer_statistics.h"
#include "runtime/Log.h"
#include "runtime/Vector.h"

class DDO;
struct node_map_entry_t;

class OrvoAPI {
public:
    using typeset_callback_t = std::function<void(unsigned long long)>;

    OrvoAPI();
    explicit OrvoAPI(IOrvoApiEvent* handler);
    OrvoAPI(IOrvoApiEvent* handler, const char* hver);
    ~OrvoAPI();
    OrvoAPI(const OrvoAPI&) = delete;
    OrvoAPI& operator=(const OrvoAPI&) = delete;

    // Information and lifecycle
    const char* getVersion() const;
    const char* getBuildInfo() const;
    const char* listAvailableDrivers() const;
    orvo_error_t doInit(unsigned long long sid, unsigned long long din);
    // ERROR_NONE or ERROR_THREADS_ALREADY_STARTED with threads; the engine step's result
    // without them (which may be the deferral code 19).
    int doPerform(performs_mode_t mode);
    orvo_error_t doReset();
    orvo_error_t doEnd();
    orvo_error_t doStatisticsReset();
    node_info_t getStatus() const;
    long long getSystemStatistics(syscode_t code) const;
    orvo_error_t enableDriver(link_t link, const char* uri);
    static const char* errorToString(orvo_error_t code);

    // Persistence (a null depot is refused with false). Storing is false when the depot did
    // not keep the whole backup. Loading is true only when a complete, sound backup was
    // applied; it is refused while the engine runs, and a refused load changes nothing.
    bool storeConfiguration(IDepot* depot);
    bool loadConfiguration(IDepot* depot);

    // Configuration of the local node
    void setAcceptRequestsLevel(accept_request_policy_t level);
    void setDiscoveryState(discovery_state_t state);
    void setDDOPolicy(ddo_policy_t policy);
    void setATSMaxError(int error);
    unsigned long long getSyncedTimestamp() const;
    orvo_error_t setOptions(option_t option, unsigned value);
    orvo_error_t addNodeFeatures(feature_t feature);
    Vector<feature_t> getNodeFeatures() const;
    // Makes this node the master of a new network (a node also becomes one when it first
    // assigns its network to a joining node).
    orvo_error_t createNetwork();
    orvo_error_t unbindNetwork();

    // Remote nodes and discovery
    orvo_error_t map(unsigned long long din);
    orvo_error_t map(unsigned long long din, link_t link, const char* uri);
    orvo_error_t map(unsigned long long din, link_t link, const char* uri, const char* key);
    orvo_error_t remove(unsigned long long din);
    Vector<node_network_info_t> listNodes() const;
    Vector<node_map_entry_t> getNodeList() const;
    orvo_error_t discovery(link_t link);
    orvo_error_t discovery(unsigned long long sid);
    // Asks to join the network sid (0: any) by broadcasting a join request on the link
    // (_LINK_NONE: every link). Returns at once; nodeConnectedToNetwork reports the joining.
    // timeout is not used.
    orvo_error_t join(unsigned long long sid, link_t link, unsigned timeout);
    bool nodeHasFeature(unsigned long long din, feature_t feature) const;

    // Routes over several hops and the nodes of a network. Both block: locate for up to
    // timeout passes of about a millisecond, getAllNodes until no node has answered for the
    // fetch time-out. The forms with keepWaiting end the wait early once it returns false
    // (it is asked between passes).
    Vector<unsigned long long> getAllNodes(unsigned long long sid);
    Vector<unsigned long long> getAllNodes(unsigned long long sid, const std::function<bool()>& keepWaiting);
    orvo_error_t locate(unsigned long long din, int timeout, int ttl);
    orvo_error_t locate(unsigned long long din, int timeout, int ttl, const std::function<bool()>& keepWaiting);
    // Locating by feature is not offered: always ERROR_NOT_IMPLEMENTED.
    orvo_error_t locate(feature_t feature, int a, int b);
    // How the answer of the last search travelled (din 0 when none has come home).
    locate_result_t getLocateResult() const;

    // User data and status
    Vector<unsigned short>* listTypesets() const;
    orvo_error_t addTypeset(unsigned short typeset, typeset_callback_t callback);
    orvo_error_t push(unsigned long long din, DDO* ddo);
    orvo_error_t pull(unsigned long long din, DDO** out);
    orvo_error_t availablesPull(unsigned long long din, unsigned& count);
    // The last status the node reported (all zero for a node the registry does not hold).
    node_info_t status(unsigned long long din) const;
    // Asks the node for its status (the answer arrives as nodeStateReceived), then returns
    // what status(din) returns now.
    node_info_t fetch(unsigned long long din, unsigned short typeset);
    orvo_error_t sendStatus(unsigned long long din);
    node_info_t unlock(unsigned long long din, const char* key);
    node_info_t syncNode(unsigned long long din, unsigned timeout);
    node_info_t syncNet(unsigned long long sid, unsigned timeout);

    // Streams (api/OrvoAPIStreams.cpp). use opens a stream and waits up to timeout ms for it,
    // up to retry attempts; send sends one block and waits up to timeout ms, retry + 1 times,
    // for its acknowledgement: the block's length once acknowledged, else 0.
    bool use(unsigned long long din, unsigned rx_queue_size, unsigned retry, unsigned timeout);
    int send(unsigned long long din, const unsigned char* data, unsigned len, unsigned timeout, unsigned retry);
    int received(unsigned long long din);
    // The oldest chunk's length (0 when none) and its bytes in out, valid until the next
    // receive for that node.
    int receive(unsigned long long din, unsigned char*& out);
    // The same, with the chunk's bytes copied into out.
    int receive(unsigned long long din, std::vector<unsigned char>& out);
    bool end(unsigned long long din);

    // Probes (api/OrvoAPIStreams.cpp). frisbeeICMP sends up to retry (at least one) ping
    // requests, each followed by up to timeout ms of waiting for the answer.
    orvo_error_t frisbee(unsigned long long din);
    orvo_error_t frisbeeICMP(unsigned long long din, unsigned timeout, unsigned retry);
    orvo_error_t frisbeeDPERF(unsigned long long din, unsigned packets, unsigned block_size,
                              unsigned sender_trip_period);
    dperf_info_result getFrisbeeResultDPERF() const;

    // Data objects the node gives up (api/delivery_failure.h). Each pushed object is in the
    // end either sent or given up: retries spent, its node removed, the engine stopped, its
    // connection failed with no try left, the network left. Every one given up is counted
    // and, when a handler is set, reported to it exactly once; null takes the handler out.
    // doEnd and the destructor report what they give up too: the handler must outlive the
    // facade, or be taken out before it goes.
    void setDeliveryFailureHandler(delivery_failure_handler_t handler);
    delivery_statistics_t getDeliveryStatistics() const;

    // What the node knows about every remote node in its registry (how it is reached, round
    // trip, clock, objects and bytes each way, queue, retries, given-up objects, last heard)
    // and about itself (connections, budgets, events delivered, uptime), taken at one moment.
    network_statistics_t getPeerStatistics() const;

private:
    orvo_error_t discoveryGuard() const;
};

// A short DIN completed against the known nodes, or promoted to the user part of that
// number; any other DIN as given.
unsigned long long compleate_din(unsigned long long din);
