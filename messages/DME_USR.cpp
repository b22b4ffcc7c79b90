#include "messages/DME_USR.h"

#include "drivers/IDriver.h"
#include "messages/PayloadLimits.h"
#include "runtime/Clock.h"
#include "runtime/LittleEndian.h"
#include "timesync/PeerClock.h"

DME_USR::DME_USR(unsigned long long destination, unsigned short typeset) : DME(destination), DDO(typeset) {}

DME_USR::DME_USR(unsigned long long destination, const DDO& ddo) : DME(destination), DDO(ddo) {}

void DME_USR::decodeHeader(const unsigned char* header) {
    decodeCommonPrefix(header);
    declaredLength_ = le::get32(atWire(header, 26));
    reservedWord_ = le::get32(atWire(header, 30));
    mergeFlags(le::get16(atWire(header, 34)));
}

void DME_USR::encodeHeader(unsigned char* buffer) const {
    encodeCommonPrefix(buffer);
    le::put32(buffer + 26, DDO::getPayloadSize());
    le::put32(buffer + 30, 0);
    le::put16(buffer + 34, getFlags());
}

int DME_USR::decodePayload(IDriver* driver, int sub) {
    clearPayload();
    bytesReceived_ = 0;
    if (declaredLength_ == 0) {
        completionTime_ = getRecvTimestamp();
        return 0;
    }
    if (declaredLength_ > ORVO_MAX_PAYLOAD || !readPayload(driver, sub)) {
        return 0;
    }
    completionTime_ = PeerClock::syncedMillis(getOrigin());
    return bytesReceived_;
}

// Only failed reads spend the budget, so a slow but steady sender is never cut off.
bool DME_USR::readPayload(IDriver* driver, int sub) {
    allocatePayload(declaredLength_);
    uint32_t remaining = declaredLength_;
    int budget = READ_FAILURE_BUDGET;
    while (remaining != 0 && budget != 0) {
        int n = driver->read(sub, payloadData() + (declaredLength_ - remaining), static_cast<int>(remaining));
        if (n >= 1) {
            bytesReceived_ += n;
            remaining -= static_cast<uint32_t>(n);
        } else {
            --budget;
            Clock::pauseMillis(READ_RETRY_PAUSE_MS);
        }
    }
    if (remaining != 0) {
        clearPayload();
        bytesReceived_ = 0;
        return false;
    }
    return true;
}

std::unique_ptr<DME> DME_USR::clone() const { return std::make_unique<DME_USR>(*this); }
