// Core: the message engine under the node agent. It owns the node's status and identity, the
// send queue, the driver table, the node registry, the channel pool and time synchronisation,
// and runs them on two worker threads of its own or one step at a time from the caller's loop.
//
// Threads. Both workers wait in an event loop and do nothing while nothing happens:
// - the receive thread waits for input: new connections and their opening headers, bytes on
//   every connection, discovery beacons. It takes the bytes in outside the engine lock, then
//   decodes and handles every complete frame under it (acknowledgement, routing, the agent's
//   message handling). It also closes connections that stall. Once the receive budget is
//   full, the connections whose objects wait to be pulled are held back (not read) until
//   the application pulls. After a pass that had input it looks for more for a round trip's
//   time before it sleeps, so that an answer does not wait for the thread to be woken.
// - the core thread waits for a push (the send queue gets work while the thread sleeps), the
//   next timed event of the scheduler, a failed send's retry, and room on connections whose
//   output waits. It runs the timed events and drains the send queue in batches, at most a
//   fair share of frames per connection per pass, passing over connections whose output has
//   not drained and nodes whose last send failed (each of those backs off on its own).
//   An application thread pushing now and then while the core thread sleeps, with nothing
//   queued before, sends its object itself once it lets go of the engine lock (one thread
//   hand-over less); what that raises for the application is delivered by the core thread.
// Without threads, coreRun does the same work once with a poll that does not wait.
//
// Locks. The engine lock serialises the engine's state between the workers and the
// application. Nothing waits and no socket is read or written under it: frames are queued on
// their connection and written (one gathered write for many frames) by the thread that queued
// them once it lets go of the lock, or by the core thread when the connection has room again.
// Events for the application's handler and typeset callbacks raised under the lock are handed
// over the same way and delivered, in order, on the thread that raised them; one call of the
// application's code runs at a time (a turn of their own, never taken under the engine lock).
// The receive lock lets one receive pass run at a time (the receive thread, or agent
// operations driving the engine themselves); each connection's own lock guards its socket and
// buffers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/IOrvoApiEvent.h"
#include "api/delivery_failure.h"
#include "api/orvo_types.h"
#include "api/peer_statistics.h"
#include "core/AuthHeader.h"
#include "core/EngineLock.h"
#include "core/FetchList.h"
#include "core/FetchRequestCache.h"
#include "core/PeerCounters.h"
#include "core/RxBudget.h"
#include "core/SendQueue.h"
#include "drivers/DriversTab.h"
#include "drivers/IDriverEvent.h"
#include "drivers/IDriversHost.h"
#include "messages/DME.h"
#include "nodes/NodesMap.h"
#include "protocol/ChannelPool.h"
#include "runtime/EventLoop.h"
#include "runtime/SysModule.h"
#include "timesync/TimeSyncManager.h"

struct ChannelContext;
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

// What incomingRequest tells the driver, which closes the connection on any refusal.
enum incoming_result_t : int {
    INCOMING_ACCEPTED = 0,
    INCOMING_NO_DRIVER = -1,
    // A network request is under way, or the connection header has not all come.
    INCOMING_NOT_READY = -2,
    // The policy, a bad checksum, a peer neither known nor resolved, or the local node locked.
    INCOMING_REFUSED = -3,
    // No channel the connection can be bound to.
    INCOMING_NO_CHANNEL = -4,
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

class Core : public SysModule, public IDriverEvent, public IDriversHost {
public:
    // What a data object counts against the transmit budget while queued, and against the
    // receive budget while it waits to be pulled, beyond its payload.
    static constexpr uint32_t QUEUED_DDO_OVERHEAD = 76;
    static constexpr uint32_t RECEIVED_DDO_OVERHEAD = RxBudget::RECEIVED_DDO_OVERHEAD;

    // Holds the engine lock (see EngineLock) for a scope.
    using EngineGuard = std::lock_guard<EngineLock>;
    // Milliseconds a connection may go without progress while a frame or an opening header
    // is half there, or while its queued output is not taken, before it is closed.
    static constexpr uint32_t DEFAULT_STALL_TIMEOUT = 30000;
    // A message is tried at most this many times plus one.
    static constexpr uint32_t MAX_QUEUE_RETRIES = 14;

    Core();
    ~Core() override;

    // Processes a message addressed to this node; 0 when it was taken.
    virtual int parseDME(DME* dme) = 0;
    // Decides about a connecting node that the registry does not know; 0 admits it.
    virtual int unknownDIN(auth_header_t& header) = 0;
    // Guards the lock request just sent to din: the wait for its answer, which ends the
    // negotiation when none comes.
    virtual void awaitLockAnswer(unsigned long long din) = 0;
    int incomingRequest(int driver_id, int sub) override;

    // How the drivers report to the engine (IDriverEvent).
    int requestSize() override { return static_cast<int>(AUTH_HEADER_SIZE); }
    bool subReadable(int driver_id, int sub) override;
    void subLost(int driver_id, int sub) override;
    bool beaconReadable(int driver_id) override;
    uint32_t stallTimeoutMillis() override { return stallTimeout_.load(); }
    // How the driver table reaches the engine (IDriversHost); assignNetwork is the agent's.
    void lockEngine() override { engineLock_.lock(); }
    void unlockEngine() override { engineLock_.unlock(); }
    node_info_t& localStatus() override { return status_; }
    int addPeer(unsigned long long din, URI* uri) override { return addNode(din, uri); }
    int raiseEvent(orvo_events_t event, unsigned long long a, unsigned long long b, unsigned long long c) override {
        return triggerEvent(event, a, b, c);
    }
    // Changes the stall time-out (an engine setting, not sent to peers).
    void setStallTimeout(uint32_t millis) { stallTimeout_.store(millis == 0 ? 1 : millis); }
    // Called on the receiving thread after each receive pass, once the pass's writes are done
    // and the engine lock is free: a seam for test harnesses that act between passes.
    void setAfterReceivePass(void (*observer)()) { afterReceivePass_.store(observer); }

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
    // Calls the application's code (a typeset callback) the way events are delivered: on this
    // thread, once it no longer holds the engine lock.
    void deliverLater(std::function<void()> call);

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
    EngineLock& engineLock() { return engineLock_; }
    node_info_t* getLocalStatus() { return &status_; }
    bool isNetworkMode() const;
    uint32_t getFeatureMask() const { return featureMask_; }
    void setFeatureMask(uint32_t mask) { featureMask_ = mask; }
    CoreOptions& options() { return options_; }
    TimeSyncManager& timeSync() { return timeSync_; }
    DriversTab& drivers() { return drivers_; }
    NodesMap& nodes() { return nodes_; }
    ChannelPool& channels() { return channels_; }
    IOrvoApiEvent* getEventHandler() const { return eventHandler_.load(); }
    // Installs the handler. Unless the caller holds the engine lock, it returns only once no
    // other thread is still in a call of the handler it replaced.
    void setEventHandler(IOrvoApiEvent* handler);
    // Written by the receive path, consumed by a caller waiting for a ping answer.
    unsigned long long getLastFrisbeeDin() const { return lastFrisbeeDin_.load(); }
    void setLastFrisbeeDin(unsigned long long din) { lastFrisbeeDin_.store(din); }
    // Clears the last frisbee DIN when it is din, in one step; true when it was.
    bool takeLastFrisbeeDin(unsigned long long din) { return lastFrisbeeDin_.compare_exchange_strong(din, 0); }
    const char* getHver() const { return hver_; }
    void setHver(const char* text);
    // Number of messages waiting in the send queue.
    uint32_t queuedCount();
    // Takes every queued message for which pred holds out of the send queue and gives it up
    // for that reason (a user object gives back its transmit budget and is reported).
    template <typename Pred>
    uint32_t removeQueued(Pred pred, delivery_failure_t reason);
    // The application's objects the engine gives up are counted and reported to the handler
    // (null: counted only). Replacing it under way leaves reports already raised to the old one.
    void setDeliveryFailureHandler(delivery_failure_handler_t handler);
    delivery_statistics_t getDeliveryStatistics();
    // Figures about every known node and the node itself (core/PeerStatistics.cpp).
    network_statistics_t networkStatistics();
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
    // The receive budget: what objects waiting to be pulled hold (payload plus
    // RECEIVED_DDO_OVERHEAD each). An object filed from a connection charges that connection
    // too; taking one back may let connections held back for the budget be read again.
    void chargeRxBudget(unsigned long long origin, unsigned payloadSize);
    void releaseRxBudget(unsigned payloadSize);
    // True while the agent handles a message the engine decoded itself: its payload may then
    // be moved out instead of copied.
    bool payloadMayBeTaken() const { return payloadTakeable_; }

    // One pass of each thread's work; also run by agent operations that wait for answers.
    friend void recv_logic(Core* core);
    friend void core_logic(Core* core);
    friend void* recv_thread(void* core);
    friend void* core_thread(void* core);

protected:
    // Points the message and clock hooks at this engine (status record, time sync).
    void installHooks();

private:
    bool onWorkerThread() const;
    void joinWorkers();
    // Ends the worker threads when they exist (waiting for them unless called on one).
    void stopWorkers();
    void wakeWorkers();
    void forgetAllNodes();
    static void deliverEvent(void* core, unsigned long long code, unsigned long long a, unsigned long long b,
                             unsigned long long c);
    // A call of the application's code: one at a time across threads (a handler called back
    // from inside one may raise more on its own thread), and counted while under way.
    class HandlerCall {
    public:
        explicit HandlerCall(Core& core);
        ~HandlerCall();
        HandlerCall(const HandlerCall&) = delete;
        HandlerCall& operator=(const HandlerCall&) = delete;

    private:
        Core& core_;
    };

    // The worker loops and their passes
    void runReceiveThread();
    void runCoreThread();
    // One receive pass: the input that is ready, then the drivers' and channels' upkeep when
    // due; the milliseconds until upkeep is due again (-1: not needed).
    int receivePass(int waitMillis);
    void receivePassEnded();
    int upkeep();
    // Timed events, then the send queue (see drainSendQueue for backOff).
    int corePass(bool backOff);
    void sendQueuedDuringPass();
    int coreWaitMillis();
    // Has the send queue looked at again: by the receive thread right after its pass when it
    // is the one asking, else by the core thread, at once if it sleeps (once this thread lets
    // go of the engine lock) or before it goes to sleep.
    void wakeCore();
    void wakeCoreThread();
    // Whether the pushing thread sends what it queued itself (see the definition), and that
    // send; what it raises for the application goes to the core thread (forwardToCore).
    bool pusherSends(bool queueWasIdle);
    static void sendAsPusher(void* core, unsigned long long, unsigned long long, unsigned long long,
                             unsigned long long);
    void forwardToCore(std::function<void()> work);
    void onEngineRelease();

    // The send queue
    struct SendPass;
    // Bytes sent to one connection in a batch before its output is looked at again.
    static constexpr uint32_t kCongestionCheckBytes = 256 * 1024;
    // One pass over the queue. With backOff a destination whose send failed waits before it
    // is tried again; without (a stepped run, paced by the application) it is tried at the
    // next pass.
    int drainSendQueue(bool backOff);
    void sendOrHold(SendPass& pass, std::unique_ptr<DME> head);
    bool channelCongested(unsigned long long destination);
    void applyQueueRule(int result, std::unique_ptr<DME> head);
    // Whether the retry rule lets a failed message be tried once more.
    bool mayRetry(const DME& message) const;
    // Gives the message up: a user object gives back its transmit budget, and one the
    // application pushed is counted and reported (once the engine lock is let go).
    void giveUp(std::unique_ptr<DME> message, delivery_failure_t reason);
    static bool isOwnObject(const DME& dme, unsigned long long localDin);
    // Everything queued or not yet written to a connection is given up (the engine stops).
    void giveUpAll(delivery_failure_t reason);
    // The queued messages whose frames the connection had not written when it went; none
    // counts as sent any more, and each counts against the transmit budget again.
    std::vector<std::unique_ptr<DME>> takeUnsentMessages(IDriver* driver, int sub);
    void releaseTxBudget(const DME& dme);
    void chargeTxBudget(const DME& dme);
    bool syncRunning(unsigned long long din);
    bool waitsForSync(DME& head, bool syncWasRunning);
    // Frames a connection had not written when it went: queued messages go back to the head
    // of the send queue (in order, under the retry rule), and none counts as sent any more.
    void takeBackUnsent(IDriver* driver, int sub);

    // Per-node counts (core/PeerStatistics.cpp); those of nodes no longer known are dropped
    // once they outnumber the known ones by this many.
    static constexpr size_t kSpareCountedPeers = 1024;
    PeerCounters& peerCounters();
    void prunePeerCounters();
    // The application's data objects, which the per-node counts count (not system messages
    // or probe answers carried as data).
    static bool countedObject(const DME& dme);
    void linkFigures(const OrvoNode& node, uint64_t now, peer_statistics_t& peer);

    // Receive path pieces
    incoming_result_t acceptPeer(int driver_id, int sub, IDriver* driver);
    incoming_result_t bindIncoming(const auth_header_t& header, bool resolved, OrvoNode* node, int driver_id, int sub,
                                   IDriver* driver);
    // Takes in and handles what has come on one connection (receive lock held).
    void receiveFrom(IDriver* driver, int driver_id, int sub);
    void receiveOnChannel(ChannelContext& ctx);
    void handleHeader(ChannelContext& ctx, IProtocol* protocol);
    // Finishes the frame whose header was handled once its payload has come; false while it
    // is still arriving.
    bool completeInbound(ChannelContext& ctx);
    int takeInbound(IProtocol* protocol, int route);
    void freeRetiredProtocols();
    // Once the receive budget has room, the connections held back for it are read again.
    void resumeHeldInputs();
    void closeStalledChannels(int64_t now, bool& inFrame);
    void acknowledge(const DME& m);
    void updateChannelFigures(const DME& m);
    bool syncDue(const DME& m, unsigned long long origin);
    void startSync(unsigned long long din);
    int deliverLocally(IProtocol* protocol, const DME& m, unsigned long long origin);
    int deliver(IProtocol* protocol);
    int forward(IProtocol* protocol, bool countRouted);
    int drop(IProtocol* protocol);

    // Send path pieces
    // What became of a message on the node's chosen channel: it left; the channel could not
    // be opened (the caller gives up at once); an open channel did not carry it (the caller
    // tries the others).
    enum class ChannelSend { SENT, OPEN_FAILED, NOT_CARRIED };
    ChannelSend sendThroughChannel(DME* dme, OrvoNode* node, unsigned short index);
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
    // The channel on that driver's sub-channel, if any.
    ChannelContext* contextOn(unsigned driver_id, int sub);
    // A channel of the node on that link without a sub-channel, for a connection to bind to.
    ChannelContext* freeContext(OrvoNode& node, link_t link);

    // Declared before the drivers, which watch their descriptors on them until they go.
    EventLoop recvLoop_;
    EventLoop coreLoop_;
    // Whether the last receive pass had input (atomic: stepping callers may be several threads).
    std::atomic<bool> receivedLastPass_{false};
    node_info_t status_{};
    uint32_t featureMask_ = 1;
    TimeSyncManager timeSync_;
    CoreOptions options_;
    mutable EngineLock engineLock_;
    std::recursive_mutex receiveLock_;
    DriversTab drivers_;
    ChannelPool channels_;
    NodesMap nodes_;
    // Protocols taken off their channels, freed at the start of the next receive pass.
    std::vector<std::unique_ptr<IProtocol>> retiredProtocols_;
    int recvDepth_ = 0;
    // The channel whose frames are being handled, for the mode handlers' routes.
    ChannelContext* receiving_ = nullptr;
    bool payloadTakeable_ = false;
    RxBudget rxBudget_;
    SendQueue sendQueue_;
    // The queued message being sent: a channel that takes it keeps it until it has left.
    std::unique_ptr<DME>* handover_ = nullptr;
    bool exchangeStarted_ = false;  // the last send started a clock exchange
    delivery_failure_handler_t deliveryFailureHandler_;
    delivery_statistics_t deliveryStatistics_;
    PeerCounters peerCounters_;
    std::atomic<uint64_t> eventsDelivered_{0};
    FetchList fetchList_;
    FetchRequestCache fetchRequestCache_;
    std::atomic<unsigned long long> lastFrisbeeDin_{0};
    std::atomic<core_status_t> state_{CORE_STOPPED};
    bool threadsStarted_ = false;
    char hver_[8] = {};
    std::atomic<IOrvoApiEvent*> eventHandler_{nullptr};
    // Calls of the handler under way, so that replacing it can wait for them.
    std::atomic<int> handlerCalls_{0};
    std::atomic<int> handlerWaiters_{0};
    std::mutex handlerLock_;
    std::condition_variable handlerIdle_;
    std::recursive_mutex handlerTurn_;
    std::atomic<uint32_t> stallTimeout_{DEFAULT_STALL_TIMEOUT};
    // Stamp of the last network assignment sent (engine lock): members take their temporal
    // part from it, so no two assignments carry the same one.
    unsigned long long lastAssignmentStamp_ = 0;
    std::atomic<void (*)()> afterReceivePass_{nullptr};
    // The core thread's sleep: whether it sleeps, and the scheduler changes it last saw.
    std::atomic<bool> coreIdle_{false};
    uint64_t schedulerChangesSeen_ = 0;
    bool workForCore_ = false;  // pushed or woken since the last batch
    // Calls of the application's code raised while a pusher sent, for the core thread.
    std::vector<std::function<void()>> forCore_;
    int64_t lastIdlePush_ = 0;  // steady ns of the last push that found the core thread asleep
    // When the receive side's upkeep is due next (steady ms; 0: not needed).
    int64_t upkeepAt_ = 0;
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
uint32_t Core::removeQueued(Pred pred, delivery_failure_t reason) {
    EngineGuard engine(engineLock_);
    std::vector<std::unique_ptr<DME>> taken = sendQueue_.takeIf(pred);
    for (std::unique_ptr<DME>& message : taken) {
        giveUp(std::move(message), reason);
    }
    return static_cast<uint32_t>(taken.size());
}

template <typename F>
void Core::forEachQueued(F visit) {
    sendQueue_.forEach(visit);
}
