// Processing of every message the engine accepts for this node: user data is filed with its
// sender and announced; system messages are dispatched by typeset.
#include <cstdlib>

#include "agent/Agent.h"
#include "agent/FormationHandlers.h"
#include "agent/Network.h"
#include "agent/ProbeTypesets.h"
#include "messages/DME_ATS.h"
#include "messages/DME_DPF.h"
#include "messages/DME_LCK.h"
#include "messages/DME_NET.h"
#include "messages/DME_STREAM.h"
#include "messages/DME_SYS.h"
#include "messages/DME_USR.h"
#include "nodes/OrvoNode.h"
#include "runtime/LittleEndian.h"
#include "runtime/Scheduler.h"

namespace {

// These are system typesets, all with bit 15 set, and processSYSDME dispatches on them.
constexpr unsigned short kLocateRequest = 0x8002;
constexpr unsigned short kLocateAnswer = 0x8003;
constexpr unsigned short kStatusRequest = 0x8004;
constexpr unsigned short kStatusAnswer = 0x8005;
constexpr unsigned short kSyncStage1 = 0x800A;
constexpr unsigned short kSyncStage2 = 0x800B;
constexpr unsigned short kSyncStage3 = 0x800C;
constexpr unsigned short kNetworkAssignment = 0x800E;
constexpr unsigned short kNetworkAccessAnswer = 0x800F;
constexpr unsigned short kLockRequest = 0x8010;
constexpr unsigned short kLockAnswer = 0x8011;
constexpr unsigned short kNodeFeatures = 0x8013;
constexpr unsigned short kFetchAllRequest = 0x8016;
constexpr unsigned short kFetchAllAnswer = 0x8017;

}  // namespace

int Agent::parseDME(DME* dme) {
    // The origin is resolved first, so a short DIN in the message matches the registry record it
    // is filed under.
    unsigned long long origin = resolveDin(dme->getOrigin());
    unsigned short typeset = dme->getTypeset();
    if (typeset & 0x8000) {
        // processSYSDME's return value is ignored, and system messages always count as handled.
        processSYSDME(origin, dme);
        return ERROR_NONE;
    }
    if (typeset == ProbeTypesets::PING_ANSWER) {
        unsigned long long own = getLocalStatus()->din;
        unsigned long long destination = dme->getDestinationDin();
        // A ping answer counts when it is addressed to this DIN or to any DIN with the same user
        // part. Others are dropped without an event.
        if (destination == own || Network::userPart(destination) == Network::userPart(own)) {
            setLastFrisbeeDin(origin);
            triggerEvent(EVENT_FRISBEE_RECEIVED, origin, 0, 0);
        }
        return ERROR_NONE;
    }
    if (dme->getTypesetID() == DME_ID_STREAM) {
        // A message with the stream ID that is not a DME_STREAM is dropped.
        if (auto* stream = dynamic_cast<DME_STREAM*>(dme)) {
            processStreamDME(stream);
        }
        return ERROR_NONE;
    }
    return fileUserData(origin, dme);
}

int Agent::fileUserData(unsigned long long origin, DME* dme) {
    auto* user = dynamic_cast<DME_USR*>(dme);
    OrvoNode* node = nodes().getNode(origin);
    // Data from an unregistered sender, or a message that is not user data, is not filed.
    if (user == nullptr || node == nullptr) {
        return ERROR_UNKNOWN;
    }
    DDO& data = *user;
    // Size and typeset are read before the push, because moving the payload may leave data empty.
    unsigned size = data.getPayloadSize();
    unsigned short typeset = data.getTypeset();
    // A frame the engine decoded itself gives its payload up; anyone else's message is copied.
    if (payloadMayBeTaken()) {
        node->pushDDO(std::move(data));
    } else {
        node->pushDDO(&data);
    }
    // The budget is charged with the size read before the push, under the origin's DIN.
    chargeRxBudget(origin, size);
    auto callback = callbacks_.find(typeset);
    if (callback != callbacks_.end()) {
        typeset_callback_t call = callback->second;  // the callback may register typesets itself
        // The callback is copied into a deferred task and runs later, with only the origin DIN.
        deliverLater([call, origin] { call(origin); });
    } else {
        // Without a callback, the event carries size, typeset and origin in that order.
        triggerEvent(EVENT_DDO_RECEIVED, size, typeset, origin);
    }
    return ERROR_NONE;
}

int Agent::processSYSDME(unsigned long long origin, DME* dme) {
    switch (dme->getTypeset()) {
        case ProbeTypesets::PING_REQUEST:
            onRQReplayMessage(*this, dme, origin);
            break;
        case kLocateRequest:
        case kLocateAnswer:
            processLocateDME(origin, dme);
            break;
        case kStatusRequest:
            answerStatusRequest(origin, dme);
            break;
        case kStatusAnswer:
            fileStatusAnswer(origin, dme);
            break;
        case kSyncStage1:
        case kSyncStage2:
        case kSyncStage3:
            if (auto* stage = dynamic_cast<DME_ATS*>(dme)) {
                processSyncStage(origin, *stage);
            }
            break;
        case kNetworkAssignment:
            if (auto* assignment = dynamic_cast<DME_NET*>(dme)) {
                processNetworkAccessRequest(*this, assignment, origin);
            }
            break;
        case kNetworkAccessAnswer:
            if (auto* answer = dynamic_cast<DME_NET*>(dme)) {
                processNetworkAccessResponse(*this, answer, origin);
            }
            break;
        case kLockRequest:
            if (auto* lock = dynamic_cast<DME_LCK*>(dme)) {
                processLockNodeRequest(*this, lock, origin);
            }
            break;
        case kLockAnswer:
            // The answer's content is not read here.
            Scheduler::triggerEvents(1);
            break;
        case kNodeFeatures:
            fileFeatures(origin, dme);
            break;
        case ProbeTypesets::THROUGHPUT_FIRST:
        case ProbeTypesets::THROUGHPUT_MIDDLE:
        case ProbeTypesets::THROUGHPUT_LAST:
            if (auto* packet = dynamic_cast<DME_DPF*>(dme)) {
                countThroughputPacket(origin, *packet);
            }
            break;
        case ProbeTypesets::THROUGHPUT_RESULT:
            if (auto* result = dynamic_cast<DME_USR*>(dme)) {
                fileThroughputResult(origin, *result);
            }
            break;
        case kFetchAllRequest:
        case kFetchAllAnswer:
            processFetchAllDME(origin, dme);
            break;
        default:
            // Every other typeset changes nothing.
            break;
    }
    // Returns 1 for every typeset, known or not.
    return 1;
}

void Agent::answerStatusRequest(unsigned long long origin, DME* dme) {
    auto* request = dynamic_cast<DME_USR*>(dme);
    // Status is only given to known nodes. The request message itself is then reused as the
    // answer.
    if (request == nullptr || !isKnownNode(origin)) {
        return;
    }
    uint8_t record[NODE_INFO_WIRE_SIZE];
    encodeNodeInfo(*getLocalStatus(), record);
    // The old payload is cleared before the encoded local status record replaces it. The same
    // message then has its typeset, destination and origin rewritten.
    request->clearPayload();
    request->setPayload(record, sizeof record);
    request->setTypeset(kStatusAnswer);
    request->setDestinationDin(origin);
    request->setOrigin(getLocalStatus()->din);
    sendDME(request);
}

void Agent::fileStatusAnswer(unsigned long long origin, DME* dme) {
    auto* answer = dynamic_cast<DME_USR*>(dme);
    if (answer == nullptr || !isKnownNode(origin)) {
        return;
    }
    OrvoNode* node = nodes().getNode(origin);
    // A record shorter than a status record is not one.
    if (node == nullptr || answer->getPayloadSize() < static_cast<int>(NODE_INFO_WIRE_SIZE)) {
        return;
    }
    // The decoded record overwrites the stored status of that node before the event fires.
    decodeNodeInfo(answer->payloadData(), node->getStatus());
    triggerEvent(EVENT_NODE_STATE_RECEIVED, origin, 0, 0);
}

void Agent::fileFeatures(unsigned long long origin, DME* dme) {
    auto* features = dynamic_cast<DME_SYS*>(dme);
    // getNode is only asked for known origins. Otherwise the features are dropped.
    OrvoNode* node = nodes().isKnown(origin) ? nodes().getNode(origin) : nullptr;
    if (features != nullptr && node != nullptr) {
        node->setFeatures(features->getValue());
    }
}

void onRQReplayMessage(Core& core, DME* dme, unsigned long long) {
    auto* request = dynamic_cast<DME_USR*>(dme);
    // The requester's DIN is read from the first 8 payload bytes, little-endian. Shorter requests
    // are dropped.
    if (request == nullptr || request->getPayloadSize() < 8) {
        return;
    }
    unsigned long long requester = le::get64(request->payloadData());
    // The answer goes to the requester named in the payload, not to the origin. An unknown
    // requester is answered only under trust_all, and is then registered.
    if (!core.isKnownNode(requester)) {
        if (core.getLocalStatus()->accept_request_policy != trust_all) {
            return;
        }
        core.nodes().addNode(requester);
    }
    // The request message is reused as the answer and sent back.
    request->setOrigin(core.getLocalStatus()->din);
    request->setTypeset(ProbeTypesets::PING_ANSWER);
    request->setDestinationDin(requester);
    core.sendDME(request);
}
