// Binding channel contexts to driver sub-channels and releasing them again. Every handed-out
// sub-channel slot is referred to by at most one context; a context whose connection has
// gone is closed so that the next send reopens it.
#include "core/Core.h"
#include "drivers/IDriver.h"
#include "messages/NetworkState.h"
#include "nodes/OrvoNode.h"
#include "protocol/ChannelContext.h"
#include "protocol/ProtoORVOFIXHBV3.h"

bool Core::isOpen(const ChannelContext& ctx) { return ctx.subAddress != nullptr; }

void Core::bindContext(ChannelContext& ctx, unsigned long long din, unsigned driver_id, int sub, IDriver* driver,
                       node_features_u* features) {
    retire(ctx);
    ctx.protocol = std::make_unique<ProtoORVOFIXHBV3>(din, driver, sub, features);
    ctx.subAddress = std::make_unique<sub_channel_address_t>(sub_channel_address_t{din, driver_id, sub});
    ctx.protocol->protocolInit();
}

void Core::retire(ChannelContext& ctx) {
    // The protocol may be in the middle of decoding further up this thread's stack; it is
    // freed at the start of the next receive pass.
    if (ctx.protocol) {
        retiredProtocols_.push_back(std::move(ctx.protocol));
    }
    ctx.subAddress.reset();
    ctx.inbound = InboundFrame();
}

void Core::resetContext(ChannelContext& ctx) {
    if (ctx.subAddress) {
        if (IDriver* driver = drivers_.getDriver(static_cast<int>(ctx.subAddress->driver_id))) {
            takeBackUnsent(driver, ctx.subAddress->sub);
            driver->close_sub(ctx.subAddress->sub);
        }
    }
    retire(ctx);
}

bool Core::subChannelGone(const ChannelContext& ctx) {
    if (!ctx.subAddress) {
        return true;
    }
    IDriver* driver = drivers_.getDriver(static_cast<int>(ctx.subAddress->driver_id));
    return driver == nullptr || driver->is_sub_lost(ctx.subAddress->sub);
}

void Core::takeBackUnsent(IDriver* driver, int sub) {
    std::vector<std::unique_ptr<DME>> unsent = takeUnsentMessages(driver, sub);
    if (unsent.empty()) {
        return;
    }
    std::vector<std::unique_ptr<DME>> retried;
    std::vector<std::unique_ptr<DME>> spent;
    for (std::unique_ptr<DME>& message : unsent) {
        if (!mayRetry(*message)) {
            spent.push_back(std::move(message));
            continue;
        }
        message->setRetryCounter(message->getRetryCounter() + 1);
        if (countedObject(*message)) {
            peerCounters().retried(message->getDestinationDin());
        }
        retried.push_back(std::move(message));
    }
    sendQueue_.putBack(std::move(retried));
    for (std::unique_ptr<DME>& message : spent) {
        giveUp(std::move(message), DELIVERY_CONNECTION_LOST);
    }
    wakeCore();
}

void Core::dropIfDead(ChannelContext& ctx) {
    if (ctx.subAddress && subChannelGone(ctx)) {
        resetContext(ctx);
    }
}

void Core::releaseStaleBindings(unsigned driver_id, int sub) {
    // The driver hands a freed slot out again: contexts still naming it belong to the
    // connection that went, and must not read or write the new one.
    for (uint32_t i = 0; i < channels_.size(); ++i) {
        ChannelContext* ctx = channels_.get(i);
        if (ctx != nullptr && ctx->subAddress && ctx->subAddress->driver_id == driver_id && ctx->subAddress->sub == sub) {
            retire(*ctx);
        }
    }
}

ChannelContext* Core::boundContext(unsigned long long din, unsigned driver_id) {
    for (uint32_t i = 0; i < channels_.size(); ++i) {
        ChannelContext* ctx = channels_.get(i);
        if (ctx != nullptr && ctx->subAddress && ctx->subAddress->din == din && ctx->subAddress->driver_id == driver_id) {
            return ctx;
        }
    }
    return nullptr;
}

ChannelContext* Core::contextOn(unsigned driver_id, int sub) {
    for (uint32_t i = 0; i < channels_.size(); ++i) {
        ChannelContext* ctx = channels_.get(i);
        if (ctx != nullptr && ctx->subAddress && ctx->subAddress->driver_id == driver_id && ctx->subAddress->sub == sub) {
            return ctx;
        }
    }
    return nullptr;
}

ChannelContext* Core::freeContext(OrvoNode& node, link_t link) {
    // A channel mapped to an address first; else one an earlier connection of the node
    // created, so that a peer reconnecting after its channel was closed gets it back.
    for (bool mapped : {true, false}) {
        for (unsigned short index : node.getChannels()) {
            ChannelContext* ctx = channels_.get(index);
            if (ctx != nullptr && (ctx->openMarker != 0) == mapped && !ctx->subAddress && ctx->link == link) {
                return ctx;
            }
        }
    }
    return nullptr;
}

int Core::addNode(unsigned long long din) {
    EngineGuard guard(engineLock_);
    return nodes_.addNode(promoteShortDin(din));
}

int Core::addNode(unsigned long long din, URI* uri) {
    EngineGuard guard(engineLock_);
    return nodes_.addNode(promoteShortDin(din), uri);
}

unsigned long long Core::promoteShortDin(unsigned long long din) {
    return Network::isShortDin(din) ? (din & 0xFFFF) << 48 : din;
}

void Core::closeAllChannels() {
    EngineGuard guard(engineLock_);
    for (uint32_t i = 0; i < channels_.size(); ++i) {
        if (ChannelContext* ctx = channels_.get(i)) {
            retire(*ctx);
        }
    }
}
