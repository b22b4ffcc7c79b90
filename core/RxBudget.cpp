// Objects waiting to be pulled hold the budget, and so do the payloads of objects still
// arriving (allocated when their header comes). Once it is full, a connection that brought in
// objects still waiting is read no further than its current frame: its peer is slowed down by
// TCP, not refused. A connection holding none of it is read on, so that any peer can still
// reach the node; the budget is overrun by at most one frame per connection.
#include "core/RxBudget.h"

#include <algorithm>

#include "drivers/DriversTab.h"
#include "drivers/IDriver.h"
#include "messages/DME_USR.h"
#include "nodes/NodesMap.h"
#include "nodes/OrvoNode.h"
#include "protocol/ChannelContext.h"
#include "protocol/ChannelPool.h"
#include "runtime/Monitor.h"

void RxBudget::charge(ChannelContext* receiving, unsigned long long origin, unsigned payloadSize) {
    monitor_.incFact(_cor_rx_buffer_count, 1);
    monitor_.incFact(_cor_rx_buffer_size, payloadSize + RECEIVED_DDO_OVERHEAD);
    if (receiving != nullptr) {
        std::vector<uint64_t>& origins = receiving->budgetOrigins;
        if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
            origins.push_back(origin);
        }
    }
}

bool RxBudget::release(unsigned payloadSize) {
    monitor_.decFact(_cor_rx_buffer_count, 1);
    monitor_.decFact(_cor_rx_buffer_size, payloadSize + RECEIVED_DDO_OVERHEAD);
    return !held_.empty() && !full();
}

bool RxBudget::full() {
    int64_t limit = limit_;
    int64_t used = monitor_.getStatistic(_cor_rx_buffer_size);
    for (uint32_t i = 0; i < channels_.size() && used < limit; ++i) {
        ChannelContext* ctx = channels_.get(i);
        if (ctx == nullptr || !ctx->protocol || ctx->inbound.route != InboundFrame::DELIVER) {
            continue;
        }
        if (auto* user = dynamic_cast<DME_USR*>(ctx->protocol->takeDME())) {
            used += static_cast<int64_t>(user->getDeclaredLength()) + RECEIVED_DDO_OVERHEAD;
        }
    }
    return used >= limit;
}

bool RxBudget::holdsBudget(ChannelContext& ctx) {
    std::vector<uint64_t>& origins = ctx.budgetOrigins;
    auto pulled = [this](uint64_t din) {
        OrvoNode* node = nodes_.getNode(din);
        return node == nullptr || node->availableDDO() == 0;
    };
    origins.erase(std::remove_if(origins.begin(), origins.end(), pulled), origins.end());
    return !origins.empty();
}

bool RxBudget::holdAtFrame(ChannelContext& ctx) {
    if (!ctx.subAddress || !holdsBudget(ctx) || !full()) {
        return false;
    }
    IDriver* driver = drivers_.getDriver(static_cast<int>(ctx.subAddress->driver_id));
    // A peer that has closed cannot be held: what it sent is read to its end.
    if (driver == nullptr || !driver->hold_input(ctx.subAddress->sub, true)) {
        return false;
    }
    if (!isHeld(ctx)) {
        held_.emplace_back(ctx.subAddress->driver_id, ctx.subAddress->sub);
    }
    return true;
}

bool RxBudget::isHeld(const ChannelContext& ctx) const {
    return ctx.subAddress &&
           std::find(held_.begin(), held_.end(), Input(ctx.subAddress->driver_id, ctx.subAddress->sub)) != held_.end();
}

void RxBudget::forget(Input input) { held_.erase(std::remove(held_.begin(), held_.end(), input), held_.end()); }

std::vector<RxBudget::Input> RxBudget::takeResumable() {
    std::vector<Input> resumable;
    if (held_.empty() || full()) {
        return resumable;
    }
    resumable.swap(held_);
    std::rotate(resumable.begin(), resumable.begin() + static_cast<long>(resumeTurn_++ % resumable.size()),
                resumable.end());
    return resumable;
}
