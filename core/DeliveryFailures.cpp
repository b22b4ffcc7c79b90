// The ways the engine gives up the application's data objects, and how it accounts for them:
// every object pushed is in the end either sent or counted and reported as given up, never
// dropped without a sign.
#include <memory>

#include "core/Core.h"
#include "drivers/IDriver.h"
#include "messages/DME_USR.h"
#include "messages/NetworkState.h"
#include "protocol/ChannelContext.h"
#include "protocol/SentFrame.h"

// Pushed here: user data built on this node (a forwarded message carries the neighbour it
// came through, and another node's number as its origin).
bool Core::isOwnObject(const DME& dme, unsigned long long localDin) {
    return dme.getTypesetID() == DME_ID_USR && dme.getDelivery() == 0 &&
           Network::userPart(dme.getOrigin()) == Network::userPart(localDin);
}

void Core::giveUp(std::unique_ptr<DME> message, delivery_failure_t reason) {
    releaseTxBudget(*message);
    if (!isOwnObject(*message, status_.din)) {
        return;
    }
    ++deliveryStatistics_.given_up;
    ++countOfReason(deliveryStatistics_, reason);
    peerCounters().gaveUp(message->getDestinationDin(), reason);
    if (!deliveryFailureHandler_ || dynamic_cast<DME_USR*>(message.get()) == nullptr) {
        return;
    }
    std::shared_ptr<DME> kept(std::move(message));
    deliverLater([handler = deliveryFailureHandler_, kept, reason] {
        handler(kept->getDestinationDin(), static_cast<const DDO&>(static_cast<const DME_USR&>(*kept)), reason);
    });
}

std::vector<std::unique_ptr<DME>> Core::takeUnsentMessages(IDriver* driver, int sub) {
    std::vector<std::unique_ptr<DME>> messages;
    if (driver == nullptr) {
        return messages;
    }
    std::vector<std::unique_ptr<OutgoingFrame>> unsent = driver->take_unsent(sub);
    if (unsent.empty()) {
        return messages;
    }
    getMonitor().decFact(_cor_dme_sended, static_cast<uint32_t>(unsent.size()));
    for (std::unique_ptr<OutgoingFrame>& frame : unsent) {
        auto* sent = dynamic_cast<SentFrame*>(frame.get());
        if (sent == nullptr || !sent->message) {
            continue;  // its sender kept the message: only the count tells it failed
        }
        if (isOwnObject(*sent->message, status_.din) && deliveryStatistics_.sent > 0) {
            --deliveryStatistics_.sent;
        }
        if (countedObject(*sent->message)) {
            peerCounters().unsent(sent->message->getDestinationDin(), sent->message->getPayloadSize());
        }
        chargeTxBudget(*sent->message);
        messages.push_back(std::move(sent->message));
    }
    return messages;
}

void Core::giveUpAll(delivery_failure_t reason) {
    for (uint32_t i = 0; i < channels_.size(); ++i) {
        ChannelContext* ctx = channels_.get(i);
        if (ctx == nullptr || !ctx->subAddress) {
            continue;
        }
        IDriver* driver = drivers_.getDriver(static_cast<int>(ctx->subAddress->driver_id));
        for (std::unique_ptr<DME>& message : takeUnsentMessages(driver, ctx->subAddress->sub)) {
            giveUp(std::move(message), reason);
        }
    }
    for (std::unique_ptr<DME>& message : sendQueue_.takeAll()) {
        giveUp(std::move(message), reason);
    }
}

void Core::setDeliveryFailureHandler(delivery_failure_handler_t handler) {
    delivery_failure_handler_t previous;
    {
        EngineGuard guard(engineLock_);
        previous = std::move(deliveryFailureHandler_);
        deliveryFailureHandler_ = std::move(handler);
    }
    // previous goes here, outside the engine lock: what it holds may need other locks to go.
}

delivery_statistics_t Core::getDeliveryStatistics() {
    EngineGuard guard(engineLock_);
    return deliveryStatistics_;
}
