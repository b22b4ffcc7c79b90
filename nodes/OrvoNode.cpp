/*
 * Keeps one remote node's record on the local side: a FIFO queue of data objects waiting to be
 * pulled, a duplicate-free list of channel indexes into the shared ChannelPool, a cached choice of
 * channel, and a back-off word. The pool is only borrowed: channel indexes are looked up in it and
 * closed through it, and every lookup tolerates a null context. The cached choice,
 * lastUsedChannel_, is set by getChannelByLink and getBestChannel and reset by removeAllChannels.
 */
#include "nodes/OrvoNode.h"

#include <algorithm>

#include "protocol/ChannelPool.h"
#include "runtime/Clock.h"

OrvoNode::OrvoNode(unsigned long long din, ChannelPool& pool) : pool_(pool) { status_.din = din; }

int OrvoNode::pushDDO(const DDO* ddo) {
    if (ddo != nullptr) {
        ddos_.push(*ddo);
    }
    return 0;
}

int OrvoNode::pushDDO(DDO&& ddo) {
    ddos_.push(std::move(ddo));
    return 0;
}

int OrvoNode::pullDDO(DDO** out) {
    if (out == nullptr || ddos_.empty()) {
        return ERROR_NO_DDO_PRESENT;
    }
    // Moved out, not copied: the payload buffer goes to the caller as it is.
    *out = new DDO(ddos_.take_front());
    return ERROR_NONE;
}

int OrvoNode::addChannel(uint16_t index) {
    if (std::find(channels_.begin(), channels_.end(), index) == channels_.end()) {
        channels_.push_back(index);
    }
    return 1;
}

uint16_t OrvoNode::removeAllChannels() {
    for (uint16_t index : channels_) {
        if (ChannelContext* context = pool_.get(index)) {
            pool_.closeContext(context);
        }
    }
    // Only the node's list is cleared; the contexts keep their pool slots, so other records
    // holding these indexes still resolve them.
    channels_.full_clear();
    lastUsedChannel_ = NO_CHANNEL;
    return NO_CHANNEL;
}

uint16_t OrvoNode::getLastUsedChannel() const { return channels_.empty() ? NO_CHANNEL : lastUsedChannel_; }

uint16_t OrvoNode::getChannelByLink(link_t link) {
    lastUsedChannel_ = NO_CHANNEL;
    // The scan does not stop at a match, so the last matching channel wins and NO_CHANNEL stays
    // when none match.
    for (uint16_t index : channels_) {
        const ChannelContext* context = pool_.get(index);
        if (context != nullptr && context->link == link) {
            lastUsedChannel_ = index;
        }
    }
    return lastUsedChannel_;
}

uint16_t OrvoNode::getBestChannel() {
    if (channels_.empty() || lastUsedChannel_ != NO_CHANNEL) {
        return getLastUsedChannel();
    }
    uint32_t bestLatency = UINT32_MAX;
    uint32_t bestVariation = UINT32_MAX;
    for (uint16_t index : channels_) {
        const ChannelContext* context = pool_.get(index);
        // A channel must beat the current pick in both measures at once. With A (latency 10,
        // variation 5) then B (8, 9), A is picked and B is skipped because 9 is not below 5. A
        // latency of all ones, set after a failed open, is never below UINT32_MAX, so such a
        // channel is never picked.
        if (context != nullptr && context->latency < bestLatency && context->latencyVariation < bestVariation) {
            lastUsedChannel_ = index;
            bestLatency = context->latency;
            bestVariation = context->latencyVariation;
        }
    }
    return lastUsedChannel_;
}

void OrvoNode::adopt(OrvoNode& other) {
    for (uint16_t index : other.channels_) {
        addChannel(index);
    }
    // Objects are appended in the other record's order after this record's own objects; the other
    // record's channel list is left as it was.
    while (!other.ddos_.empty()) {
        ddos_.push(other.ddos_.take_front());
    }
}

uint64_t OrvoNode::calculateNextRetryTime() {
    uint64_t now = Clock::nowMillis();
    uint16_t count = getRetryCount();
    uint64_t next = (now + (FIRST_RETRY_DELAY_MS << count)) & kTimeMask;
    // The count stops at MAX_RETRY_COUNT. Starting from 0, the first call gives now + 5000 and
    // count 1, the second gives now + 10000 and count 2, and from count 16 on each call gives now
    // + 5000 << 16 ms.
    uint64_t newCount = std::min<uint16_t>(count, MAX_RETRY_COUNT - 1) + 1u;
    retryWord_ = (newCount << kCountShift) | next;
    return retryWord_;
}
