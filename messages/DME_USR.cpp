/*
 * Application data frames: the shared prefix, a 32-bit payload length, a reserved word and the
 * flags (36 bytes), with the payload stored in the DDO part. decodeHeader resets progress, then
 * decodePayload fills the DDO buffer over repeated calls and records a completion time once every
 * announced byte is in.
 */
#include "messages/DME_USR.h"

#include "drivers/IDriver.h"
#include "messages/PayloadLimits.h"
#include "runtime/LittleEndian.h"
#include "runtime/PeerClock.h"

DME_USR::DME_USR(unsigned long long destination, unsigned short typeset) : DME(destination), DDO(typeset) {}

DME_USR::DME_USR(unsigned long long destination, const DDO& ddo) : DME(destination), DDO(ddo) {}

void DME_USR::decodeHeader(const unsigned char* header) {
    decodeCommonPrefix(header);
    declaredLength_ = le::get32(atWire(header, 26));
    reservedWord_ = le::get32(atWire(header, 30));
    mergeFlags(le::get16(atWire(header, 34)));
    clearPayload();
    bytesReceived_ = 0;
    completionTime_ = 0;
}

void DME_USR::encodeHeader(unsigned char* buffer) const {
    encodeCommonPrefix(buffer);
    le::put32(buffer + 26, DDO::getPayloadSize());
    // The reserved word is always sent as 0; a received one is only kept for getReservedWord.
    le::put32(buffer + 30, 0);
    le::put16(buffer + 34, getFlags());
}

int DME_USR::decodePayload(IDriver* driver, int sub) {
    if (declaredLength_ == 0) {
        // An empty object completes on arrival, so its completion time is the receive timestamp.
        completionTime_ = getRecvTimestamp();
        return 0;
    }
    if (declaredLength_ > ORVO_MAX_PAYLOAD) {
        clearPayload();
        bytesReceived_ = 0;
        return 0;
    }
    if (!hasPayloadBuffer()) {
        preparePayload(declaredLength_);  // filled from the wire before anyone reads it
        bytesReceived_ = 0;
    }
    uint32_t have = static_cast<uint32_t>(bytesReceived_);
    if (have < declaredLength_) {
        int n = driver->read_direct(sub, payloadData() + have, static_cast<int>(declaredLength_ - have));
        bytesReceived_ += n > 0 ? n : 0;
    }
    if (static_cast<uint32_t>(bytesReceived_) == declaredLength_) {
        // Set only when the last byte arrives, on the clock synchronised with the origin node;
        // until then it stays at the 0 that decodeHeader left.
        completionTime_ = PeerClock::syncedMillis(getOrigin());
    }
    return bytesReceived_;
}

std::unique_ptr<DME> DME_USR::clone() const { return std::make_unique<DME_USR>(*this); }
