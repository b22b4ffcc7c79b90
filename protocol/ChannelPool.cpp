/*
 * Owns the heap contexts through raw pointers and deletes them only in its destructor, so an index
 * stays valid for the pool's whole life. createContext builds a context for a driver sub-channel,
 * appends it, records its index in the node and then initialises its protocol.
 */
#include "protocol/ChannelPool.h"

#include "drivers/DriversTab.h"
#include "nodes/OrvoNode.h"

ChannelPool::~ChannelPool() {
    for (ChannelContext* context : contexts_) {
        delete context;
    }
}

bool ChannelPool::createContext(OrvoNode* node, protocol_t kind, unsigned driverId, int sub) {
    IDriver* driver = drivers_.getDriver(static_cast<int>(driverId));
    // A full pool is refused before anything is built, which also keeps append below from
    // returning -1.
    if (kind != PROTOCOL_ORVO_FIXHB_V3 || driver == nullptr || node == nullptr || size() >= MAX_CONTEXTS) {
        return false;
    }
    unsigned long long din = node->getDin();
    auto context = std::make_unique<ChannelContext>(driver->get_link(), URI(_LINK_ORVO, ""));
    context->subAddress = std::make_unique<sub_channel_address_t>(sub_channel_address_t{din, driverId, sub});
    context->protocol = std::make_unique<ProtoORVOFIXHBV3>(din, driver, sub, node->getFeaturesWord());
    // The reference is taken before the unique_ptr is moved into the pool; the object itself does
    // not move.
    ProtoORVOFIXHBV3& protocol = *context->protocol;
    int index = append(std::move(context));
    // MAX_CONTEXTS keeps every index at or below 0xFFFE, so the cast cannot turn an index into
    // NO_CHANNEL.
    node->addChannel(static_cast<uint16_t>(index));
    protocol.protocolInit();
    return true;
}

bool ChannelPool::closeContext(ChannelContext* context) {
    if (context == nullptr) {
        return false;
    }
    // A context that has no sub-channel is left alone and still reports true.
    if (const sub_channel_address_t* address = context->subAddress.get()) {
        if (IDriver* driver = drivers_.getDriver(static_cast<int>(address->driver_id))) {
            driver->close_sub(address->sub);
        }
    }
    return true;
}

bool ChannelPool::contextExists(unsigned long long din, unsigned driverId) const {
    for (const ChannelContext* context : contexts_) {
        const sub_channel_address_t* address = context != nullptr ? context->subAddress.get() : nullptr;
        if (address != nullptr && address->din == din && address->driver_id == driverId) {
            return true;
        }
    }
    return false;
}

int ChannelPool::append(std::unique_ptr<ChannelContext> context) {
    if (size() >= MAX_CONTEXTS) {
        return -1;
    }
    contexts_.push_back(context.get());  // may throw; the context is still released then
    // Ownership is released only after push_back succeeds; if it throws, the unique_ptr still
    // deletes the context.
    context.release();
    return static_cast<int>(size() - 1);
}

ChannelContext* ChannelPool::get(uint32_t index) const { return index < size() ? contexts_[index] : nullptr; }
