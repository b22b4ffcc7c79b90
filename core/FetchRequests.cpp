// The engine's side of fetch-all: the cache of answered requests and the request builder.
#include "core/Core.h"
#include "messages/DME_FTC.h"
#include "messages/NetworkState.h"

namespace {

constexpr unsigned short kFetchRequest = 0x8016;
constexpr unsigned char kFetchTtl = 5;

// The SID as a request carries it: a user part alone, as a plain number, when there is one.
unsigned long long requestSid(unsigned long long sid) {
    return Network::userPart(sid) != 0 ? Network::userPart(sid) : Network::temporalPart(sid);
}

}  // namespace

bool Core::isFetchRequestCached(unsigned long long din, uint8_t id) const {
    EngineGuard guard(engineLock_);
    return fetchRequestCache_.isCached(din, id);
}

void Core::cacheFetchRequest(unsigned long long din, uint8_t id) {
    EngineGuard guard(engineLock_);
    fetchRequestCache_.cache(din, id);
}

void Core::clearFetchRequestCache(unsigned long long din, uint8_t id) {
    EngineGuard guard(engineLock_);
    fetchRequestCache_.clear(din, id);
}

void Core::sendFetchRQ(unsigned long long din, unsigned long long sid, uint8_t id) {
    EngineGuard guard(engineLock_);
    DME_FTC request(status_.din, kFetchTtl);
    request.setTypeset(kFetchRequest);
    request.setDestinationDin(din);
    request.setRequestId(id);
    request.setSid(requestSid(sid));
    request.setRequester(status_.din);
    sendDME(&request);
}
