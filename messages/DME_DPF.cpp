#include "messages/DME_DPF.h"

#include <cstdint>

#include "drivers/IDriver.h"
#include "runtime/LittleEndian.h"
#include "timesync/PeerClock.h"

void DME_DPF::decodeHeader(const unsigned char* header) {
    decodeCommonPrefix(header);
    payloadSize_ = le::get32(atWire(header, 26));
}

void DME_DPF::encodeHeader(unsigned char* buffer) const {
    encodeCommonPrefix(buffer);
    le::put32(buffer + 26, payloadSize_);
}

int DME_DPF::decodePayload(IDriver* driver, int sub) {
    if (!discardFiller(driver, sub)) {
        arrivalTime_ = 0;
        return 0;
    }
    arrivalTime_ = PeerClock::syncedMillis(getOrigin());
    return getPayloadSize();
}

// An empty probe has nothing to discard, so the driver is not asked; a size the driver's
// count cannot express is refused rather than passed on negative.
bool DME_DPF::discardFiller(IDriver* driver, int sub) {
    if (payloadSize_ == 0) {
        return true;
    }
    if (payloadSize_ > static_cast<uint32_t>(INT32_MAX)) {
        return false;
    }
    return driver->flush(sub, static_cast<int>(payloadSize_)) == 1;
}

std::unique_ptr<DME> DME_DPF::clone() const { return std::make_unique<DME_DPF>(*this); }
