/*
 * Reads a throughput probe's 4-byte filler size after the common prefix, then drops the filler
 * from the driver as it arrives, across as many decodePayload calls as that takes.
 */
#include "messages/DME_DPF.h"

#include <cstdint>

#include "drivers/IDriver.h"
#include "runtime/LittleEndian.h"
#include "runtime/PeerClock.h"

void DME_DPF::decodeHeader(const unsigned char* header) {
    decodeCommonPrefix(header);
    payloadSize_ = le::get32(atWire(header, 26));
    discarded_ = 0;
    arrivalTime_ = 0;
}

void DME_DPF::encodeHeader(unsigned char* buffer) const {
    encodeCommonPrefix(buffer);
    le::put32(buffer + 26, payloadSize_);
}

int DME_DPF::decodePayload(IDriver* driver, int sub) {
    // A size the driver's count cannot express is refused rather than passed on negative.
    if (payloadSize_ > static_cast<uint32_t>(INT32_MAX)) {
        arrivalTime_ = 0;
        return 0;
    }
    // Example: size 1000, a first flush drops 600 and a second 400; only then is the arrival time
    // stamped. A failed flush counts as nothing.
    if (discarded_ < payloadSize_) {
        int dropped = driver->flush(sub, static_cast<int>(payloadSize_ - discarded_));
        discarded_ += dropped > 0 ? static_cast<uint32_t>(dropped) : 0;
    }
    if (discarded_ == payloadSize_) {
        arrivalTime_ = PeerClock::syncedMillis(getOrigin());
    }
    return static_cast<int>(discarded_);
}

std::unique_ptr<DME> DME_DPF::clone() const { return std::make_unique<DME_DPF>(*this); }
