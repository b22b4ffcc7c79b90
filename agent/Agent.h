// Agent: the node itself, the single local node of the process, built on the message engine:
// identity, options, remote nodes, user typesets and data, and system message processing.
#pragma once

#include <functional>
#include <unordered_map>
#include <vector>

#include "agent/EngineWait.h"
#include "api/locate_result.h"
#include "core/Core.h"
#include "messages/DDO.h"
#include "runtime/Vector.h"

class DME_ATS;
class DME_DPF;
class DME_STREAM;
class DME_USR;

class Agent : public Core {
public:
    // Called with the origin DIN when data of its typeset arrives (instead of an event).
    using typeset_callback_t = std::function<void(unsigned long long)>;

    static Agent* instance();

    void backup(IDepot& depot) override;
    void restore(IDepot& depot) override;
    // The same with their outcome. A backup is false when the depot refused to open, refused
    // a record or could not keep the records. A restore reads and checks the whole backup
    // before it changes anything, and applies only a complete, sound one, and only while the
    // engine does not run; otherwise it is false and the node stays exactly as it was.
    bool backupTo(IDepot& depot);
    bool restoreFrom(IDepot& depot);
    int parseDME(DME* dme) override;
    int unknownDIN(auth_header_t& header) override;
    void awaitLockAnswer(unsigned long long din) override;
    int assignNetwork(unsigned long long din) override;
    int processSYSDME(unsigned long long origin, DME* dme);

    // Identity
    orvo_error_t initialize_user_part(unsigned long long sid_user, unsigned long long din_user);
    orvo_error_t initialize_temporal_part(unsigned long long din_temporal, unsigned long long sid,
                                          unsigned long long din_user_source, bool as_master);
    int setHver(const char* text);
    int setEventDispatcher(IOrvoApiEvent* handler);

    // Running
    int performs(performs_mode_t mode);
    orvo_error_t terminate();
    int reset();

    // Clocks
    unsigned long long getLocalTimeMillis();
    unsigned long long getLocalTimeSeconds();
    unsigned long long getLocalTimeMillisSynced();

    // Options; every setter applies its rule and returns ERROR_NONE.
    int setDDORxBufferSize(uint32_t value);
    int setDDOTxBufferSize(uint32_t value);
    int setRTBufferSize(uint32_t value);
    int setMaxDDORetry(uint32_t value);
    int setAutoRouteOnPushFailure(uint32_t value);
    int setRouteTimeout(uint32_t value);
    int setRouteTTL(uint32_t value);
    int setPacketStatusQueueSize(uint32_t value);
    int setFetchTimeout(uint32_t value);
    int setAtsMaxError(int value);

    // Remote nodes
    Vector<node_network_info_t> getNodesList();
    Vector<node_map_entry_t> getNodeMapList();
    orvo_error_t removeNode(unsigned long long din);
    OrvoNode* getNode(unsigned long long din);
    bool isLinkedTo(unsigned long long din, link_t link);

    // User typesets and data
    Vector<unsigned short>* getTypesets() { return &typesets_; }
    bool addTypeset(unsigned short typeset, typeset_callback_t callback);
    orvo_error_t queueUserDDO(unsigned long long din, DDO& ddo);
    orvo_error_t getDDO(unsigned long long din, DDO** out);
    orvo_error_t availablesPull(unsigned long long din, unsigned& count);

    // Network membership
    orvo_error_t createNetwork();
    // Broadcasts a join request for the network sid (0: any) on the link (_LINK_NONE: all).
    orvo_error_t joinNetwork(unsigned long long sid, link_t link);
    orvo_error_t unbindNetwork();
    // Leaves the network without closing any connection: identity back to its user parts,
    // data waiting for or from peers released. A node locked by a master keeps the
    // connection the negotiation runs on this way.
    void leaveNetwork();
    // Takes a new identity even inside a network; the node's own record, if it has one,
    // follows its DIN.
    orvo_error_t changeIdentity(unsigned long long sid, unsigned long long din);

    // Routes over several hops and the nodes of a network. Both block the caller until
    // answers have come or time is up; keepWaiting, asked between passes, can end the wait
    // early. Without engine threads they run the engine themselves meanwhile.
    orvo_error_t locate(unsigned long long din, int timeout, int ttl, const WaitCheck& keepWaiting = WaitCheck());
    // The path of the first answer that came home since the last search began.
    locate_result_t getLocateResult();
    Vector<unsigned long long> fetchAllNodes(unsigned long long sid, const WaitCheck& keepWaiting = WaitCheck());

    // A DIN as the registry knows it: short or unknown DINs are completed against the known
    // nodes; one that matches nothing stays as given.
    unsigned long long resolveDin(unsigned long long din);

    // Streams (agent/Streams.cpp)
    int openStream(unsigned long long din, unsigned capacity);
    bool isStreamOpen(unsigned long long din);
    bool isStreamWaitingAck(unsigned long long din);
    int sendStream(unsigned long long din, const unsigned char* data, unsigned count);
    int availableStreamBytes(unsigned long long din);
    int recvStream(unsigned long long din, unsigned char** out);
    // As recvStream, but the chunk is copied into out and released at once.
    int recvStreamCopy(unsigned long long din, std::vector<unsigned char>& out);
    bool closeStream(unsigned long long din);
    int processStreamDME(DME_STREAM* dme);

    // Probes (agent/Frisbee.cpp)
    int sendFrisbee(unsigned long long din);
    orvo_error_t isLastFrisbee(unsigned long long din);
    void sendThroughputProbe(unsigned long long din, unsigned packets, unsigned block_size);
    dperf_info_result getDperfResult();
    // One pause of a caller waiting for an answer: when the engine has no threads of its own
    // it is driven once on this thread first, so the answer can arrive at all.
    void waitForAnswerPass();

private:
    Agent();
    ~Agent() override = default;

    void resetState();
    // The node's own record follows a DIN change; false when there was none to move.
    bool moveLocalRecord(unsigned long long previous);
    // Frees the data objects a node holds for the application, with their receive budget.
    void releaseReceived(OrvoNode& node);
    int fileUserData(unsigned long long origin, DME* dme);
    void answerStatusRequest(unsigned long long origin, DME* dme);
    void fileStatusAnswer(unsigned long long origin, DME* dme);
    void fileFeatures(unsigned long long origin, DME* dme);
    void processSyncStage(unsigned long long origin, DME_ATS& m);
    void processSyncStage1(unsigned long long origin, DME_ATS& m);
    void processSyncStage2(unsigned long long origin, DME_ATS& m);
    void processSyncStage3(unsigned long long origin, DME_ATS& m);
    void countThroughputPacket(unsigned long long origin, DME_DPF& packet);
    void fileThroughputResult(unsigned long long origin, DME_USR& result);
    void processLocateDME(unsigned long long origin, DME* dme);
    void processFetchAllDME(unsigned long long origin, DME* dme);
    bool isLocated(unsigned long long din);
    bool searchAnswered(unsigned long long din);

    Vector<unsigned short> typesets_;
    std::unordered_map<unsigned short, typeset_callback_t> callbacks_;
    locate_result_t lastLocate_{};
};

// Answers a ping probe request by throwing the message back to the node that asked.
void onRQReplayMessage(Core& core, DME* dme, unsigned long long origin);
