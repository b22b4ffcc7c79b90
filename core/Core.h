// Core: the message engine under the node agent. It owns the node's status and identity, the
// send queue, the driver table, the node registry, the channel pool and time synchronisation,
// and runs them on two worker threads of its own or one step at a time from the caller's loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/IOrvoApiEvent.h"
#include "api/orvo_types.h"
#include "core/AuthHeader.h"
#include "core/FetchList.h"
#include "core/FetchRequestCache.h"
#include "drivers/DriversTab.h"
#include "drivers/IDriverEvent.h"
#include "messages/DME.h"
#include "nodes/NodesMap.h"
#include "protocol/ChannelPool.h"
#include "runtime/Queue.h"
#include "runtime/SysModule.h"
#include "timesync/TimeSyncManager.h"

class ChannelContext;
class IProtocol;
class OrvoNode;
class URI;

enum core_status_t : int {
    CORE_READY = 0,
    CORE_RUNNING = 2,
    CORE_STOPPING = 3,
    CORE_STOPPED = 4,
    CORE_HALTED = 5,
};

// The engine's tunable options; the agent's setters apply their rules before storing.
struct CoreOptions {
    uint32_t ddoRxBufferSize = 1024;
    uint32_t ddoTxBufferSize = 1024;
    uint32_t rtBufferSize = 1024;
    uint32_t maxDDORetry = 10;
    uint32_t autoRouteOnPushFailure = 0;
    uint32_t routeTimeout = 1000;
    uint32_t routeTTL = 10;
    uint32_t packetStatusQueueSize = 0;
    uint32_t fetchTimeout = 1000;
};

class Core : public SysModule, public IDriverEvent {
public:
    // What a data object counts against the transmit budget while queued, and against the
    // receive budget while it waits to be pulled, beyond its payload.
    static constexpr uint32_t QUEUED_DDO_OVERHEAD = 76;
    static constexpr uint32_t RECEIVED_DDO_OVERHEAD = 40;

    // One lock serialises the engine's state (channels, registry, scheduler, time sync,
    // negotiation) between its two threads and the application's calls. It is recursive: a
    // message handler may send, and an event handler may call back into the node.
    using EngineGuard = std::lock_guard<std::recursive_mutex>;

    Core();
    ~Core() override;

    // Processes a message addressed to this node; 0 when it was taken.
    virtual int parseDME(DME* dme) = 0;
    // Decides about a connecting node that the registry does not know; 0 admits it.
    virtual int unknownDIN(auth_header_t& header) = 0;
    int incomingRequest(int driver_id, int sub) override;

    // Lifecycle
    orvo_error_t coreInit(unsigned long long sid, unsigned long long din);
    orvo_error_t coreStartThreads();
    int coreRun();
    orvo_error_t coreStop();
    orvo_error_t coreHalt();
    void setCoreState(core_status_t state) { state_.store(state); }
    core_status_t getCoreState() const { return state_.load(); }
    bool threadsStarted() const { return threadsStarted_; }
    orvo_error_t addDriver(URI* uri);
    orvo_error_t queueDME(DME* const& dme);
    bool dropDME(DME* dme);
    int triggerEvent(orvo_events_t event, unsigned long long a, unsigned long long b, unsigned long long c);

    // Send path
    int sendDME(DME* dme);
    int channelsDME(DME* dme, OrvoNode* node);
    int openChannel(OrvoNode* node, unsigned short index);
    bool requestNewChannel(OrvoNode* node, unsigned driver_id, IDriver* driver);
    int finalizeSending(DME* dme, const ChannelContext* ctx);
    int finalizeSending(DME* dme, link_t link);
    int networkSendPrecodition(DME* dme);
    int privateSendPrecodition(DME* dme);
    int canRouteDME(DME* dme);
    int sendAckMsg(unsigned long long din);
    unsigned long long toFullDin(unsigned long long din, unsigned long long fallback = 0);

    // Receive path
    int recvDME();
    int networkRecvDME(IProtocol*& protocol, DME*& dme);
    int privateRecvDME(IProtocol*& protocol, DME*& dme);
    bool isKnownNode(unsigned long long din);

    // Requests to remote nodes
    // Asks the node under network negotiation to reserve itself (carrying this node's
    // address on the negotiation's link) and waits for its answer.
    void lockRemoteNode(unsigned long long din);
    void sendNodeFeatures(unsigned long long din);
    uint32_t getPoweronTime();

    // Fetch-all: the requests this node answered (by requester and request ID) and what its
    // own request gathers. The cache is reached from the receive path and from its
    // time-outs; both go through the engine lock.
    bool isFetchRequestCached(unsigned long long din, uint8_t id) const;
    void cacheFetchRequest(unsigned long long din, uint8_t id);
    void clearFetchRequestCache(unsigned long long din, uint8_t id);
    void sendFetchRQ(unsigned long long din, unsigned long long sid, uint8_t id);
    FetchList& fetchList() { return fetchList_; }

    // Time synchronisation with one remote node
    void sendATSStage(unsigned short stage, unsigned long long din);
    void setATSInSyncState(unsigned int type, unsigned long long din);

    // State shared with the agent and the facade
    std::recursive_mutex& engineLock() { return engineLock_; }
    node_info_t* getLocalStatus() { return &status_; }
    bool isNetworkMode() const;
    uint32_t getFeatureMask() const { return featureMask_; }
    void setFeatureMask(uint32_t mask) { featureMask_ = mask; }
    CoreOptions& options() { return options_; }
    TimeSyncManager& timeSync() { return timeSync_; }
    DriversTab& drivers() { return drivers_; }
    NodesMap& nodes() { return nodes_; }
    ChannelPool& channels() { return channels_; }
    IOrvoApiEvent* getEventHandler() const { return eventHandler_; }
    void setEventHandler(IOrvoApiEvent* handler) { eventHandler_ = handler; }
    // Written by the receive path, consumed by a caller waiting for a ping answer.
    unsigned long long getLastFrisbeeDin() const { return lastFrisbeeDin_.load(); }
    void setLastFrisbeeDin(unsigned long long din) { lastFrisbeeDin_.store(din); }
    // Clears the last frisbee DIN when it is din, in one step; true when it was.
    bool takeLastFrisbeeDin(unsigned long long din) { return lastFrisbeeDin_.compare_exchange_strong(din, 0); }
    const char* getHver() const { return hver_; }
    void setHver(const char* text);
    // Number of messages waiting in the send queue.
    uint32_t queuedCount();
    // Takes every queued message for which pred holds out of the send queue and releases it
    // (a user object gives back its transmit budget).
    template <typename Pred>
    uint32_t removeQueued(Pred pred);
    // Visits every queued message in order (under the queue lock).
    template <typename F>
    void forEachQueued(F visit);

    // Registers a remote node (a short DIN names the node of that number), optionally with an
    // address to reach it at.
    int addNode(unsigned long long din);
    int addNode(unsigned long long din, URI* uri);
    static unsigned long long promoteShortDin(unsigned long long din);
    // Takes every channel off its connection (their drivers have closed them).
    void closeAllChannels();

    // One pass of each thread's work; also run by agent operations that wait for answers.
    friend void recv_logic(Core* core);
    friend void core_logic(Core* core);

protected:
    // Points the message and clock hooks at this engine (status record, time sync).
    void installHooks();

private:
    bool onWorkerThread() const;
    void joinWorkers();
    // Ends the worker threads when they exist (waiting for them unless called on one).
    void stopWorkers();
    void forgetAllNodes();
    void runDriversWhileRoom();
    int sendHeadMessage();
    void applyQueueRule(int result, std::unique_ptr<DME> head);
    void releaseTxBudget(const DME& dme);
    bool syncRunning(unsigned long long din);
    bool waitsForSync(DME& head, bool syncWasRunning);

    // Receive path pieces
    int acceptPeer(int driver_id, int sub, IDriver* driver);
    int bindIncoming(const auth_header_t& header, bool resolved, OrvoNode* node, int driver_id, int sub,
                     IDriver* driver);
    void receiveOnChannel(uint32_t index);
    void acknowledge(const DME& m);
    void updateChannelFigures(const DME& m);
    bool syncDue(const DME& m, unsigned long long origin);
    void startSync(unsigned long long din);
    int deliverLocally(IProtocol* protocol, const DME& m, unsigned long long origin);
    int deliver(IProtocol* protocol);
    int forward(IProtocol* protocol, bool countRouted);
    int drop(IProtocol* protocol);

    // Send path pieces
    int sendThroughChannel(DME* dme, OrvoNode* node, unsigned short index);
    bool connectContext(OrvoNode* node, unsigned driver_id, IDriver* driver, ChannelContext& ctx);
    void stampTimestamp(DME* dme);

    // Channel contexts and their sub-channels
    static bool isOpen(const ChannelContext& ctx);
    void bindContext(ChannelContext& ctx, unsigned long long din, unsigned driver_id, int sub, IDriver* driver,
                     node_features_u* features);
    void retire(ChannelContext& ctx);
    void resetContext(ChannelContext& ctx);
    bool subChannelGone(const ChannelContext& ctx);
    void dropIfDead(ChannelContext& ctx);
    void releaseStaleBindings(unsigned driver_id, int sub);
    ChannelContext* boundContext(unsigned long long din, unsigned driver_id);
    // A channel of the node on that link without a sub-channel, for a connection to bind to.
    ChannelContext* freeContext(OrvoNode& node, link_t link);

    std::mutex queueLock_;
    std::condition_variable queueSignal_;
    node_info_t status_{};
    uint32_t featureMask_ = 1;
    TimeSyncManager timeSync_;
    CoreOptions options_;
    mutable std::recursive_mutex engineLock_;
    DriversTab drivers_;
    ChannelPool channels_;
    NodesMap nodes_;
    // Protocols taken off their channels, freed at the start of the next receive pass.
    std::vector<std::unique_ptr<IProtocol>> retiredProtocols_;
    int recvDepth_ = 0;
    Queue<std::unique_ptr<DME>> sendQueue_;
    FetchList fetchList_;
    FetchRequestCache fetchRequestCache_;
    std::atomic<unsigned long long> lastFrisbeeDin_{0};
    std::atomic<core_status_t> state_{CORE_STOPPED};
    bool threadsStarted_ = false;
    char hver_[8] = {};
    IOrvoApiEvent* eventHandler_ = nullptr;
    std::thread recvThread_;
    std::thread coreThread_;
};

// Thread bodies; the argument is the engine. They return null.
void* recv_thread(void* core);
void* core_thread(void* core);
void recv_logic(Core* core);
void core_logic(Core* core);

// a equals b, or a is a short DIN naming b's number.
bool isThisNodeDin(unsigned long long a, unsigned long long b);

template <typename Pred>
uint32_t Core::removeQueued(Pred pred) {
    std::lock_guard<std::mutex> guard(queueLock_);
    return sendQueue_.remove_if([&](const std::unique_ptr<DME>& m) {
        if (!pred(*m)) {
            return false;
        }
        releaseTxBudget(*m);
        return true;
    });
}

template <typename F>
void Core::forEachQueued(F visit) {
    std::lock_guard<std::mutex> guard(queueLock_);
    sendQueue_.for_each([&](std::unique_ptr<DME>& m) { visit(*m); });
}
