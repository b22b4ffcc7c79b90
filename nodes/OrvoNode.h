// OrvoNode: the local node's record of one remote node: its last reported status and feature
// word, the data objects received from it and not yet pulled, the pool indexes of the channels
// it is reached through, and the back-off of sends to it.
#pragma once

#include <cstdint>

#include "api/orvo_types.h"
#include "messages/DDO.h"
#include "protocol/IProtocol.h"
#include "runtime/Queue.h"
#include "runtime/Vector.h"

class ChannelPool;

class OrvoNode {
public:
    static constexpr uint16_t NO_CHANNEL = 0xFFFF;
    static constexpr uint16_t MAX_RETRY_COUNT = 16;
    static constexpr uint64_t FIRST_RETRY_DELAY_MS = 5000;

    OrvoNode(unsigned long long din, ChannelPool& pool);
    OrvoNode(const OrvoNode&) = delete;
    OrvoNode& operator=(const OrvoNode&) = delete;

    unsigned long long getDin() const { return status_.din; }
    void setDin(unsigned long long din) { status_.din = din; }
    node_info_t& getStatus() { return status_; }
    const node_info_t& getStatus() const { return status_; }
    node_features_u getFeatures() const { return features_; }
    void setFeatures(node_features_u features) { features_ = features; }
    // The word itself, for the frame protocols of this node's channels.
    node_features_u* getFeaturesWord() { return &features_; }

    uint32_t availableDDO() const { return ddos_.size(); }
    // Visits the waiting objects, oldest first.
    template <class Visit>
    void forEachDDO(Visit visit) const {
        ddos_.for_each(visit);
    }
    // Destroys every waiting data object.
    void clearDDOs() { ddos_.clear(); }
    // Queues a copy of the object at the tail (a null object adds nothing); always 0.
    int pushDDO(const DDO* ddo);
    // Queues the object itself, its payload moved rather than copied; always 0.
    int pushDDO(DDO&& ddo);
    // Hands the oldest object to the caller, who owns it from then on; ERROR_NO_DDO_PRESENT,
    // with out untouched, when there is none (or nowhere to put it).
    int pullDDO(DDO** out);

    // Adds a pool index unless the list has it already; always 1.
    int addChannel(uint16_t index);
    const Vector<uint16_t>& getChannels() const { return channels_; }
    // Closes the sub-channels of the node's channels and forgets them; NO_CHANNEL.
    uint16_t removeAllChannels();
    uint16_t getLastUsedChannel() const;
    // Chooses the last of the node's channels on that link (NO_CHANNEL when none).
    uint16_t getChannelByLink(link_t link);
    // The channel chosen before, else the one better than all before it in both latency and
    // its variation; it then stays chosen until getChannelByLink or removeAllChannels.
    uint16_t getBestChannel();
    // Takes the waiting objects and the channels of a record this one replaces.
    void adopt(OrvoNode& other);

    // Moves the back-off on: 5 s, doubling per call up to 5000 * 2^16 ms; the new retry word
    // (next retry time in the low 48 bits, retry count in the high 16).
    uint64_t calculateNextRetryTime();
    uint64_t getNextRetryTime() const { return retryWord_ & kTimeMask; }
    uint16_t getRetryCount() const { return static_cast<uint16_t>(retryWord_ >> kCountShift); }
    // A message from the node ends its back-off.
    void clearRetry() { retryWord_ = 0; }

private:
    static constexpr int kCountShift = 48;
    static constexpr uint64_t kTimeMask = (uint64_t{1} << kCountShift) - 1;

    node_info_t status_{};
    node_features_u features_ = 0;
    Queue<DDO> ddos_;
    Vector<uint16_t> channels_;
    uint64_t retryWord_ = 0;
    uint16_t lastUsedChannel_ = NO_CHANNEL;
    ChannelPool& pool_;
};
