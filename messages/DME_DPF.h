// DME_DPF: one packet of a throughput probe; its payload is zero filler that the receiver
// discards, noting only when it finished arriving.
#pragma once

#include <cstdint>

#include "messages/DME.h"

class DME_DPF : public DME {
public:
    static constexpr int HEADER_SIZE = 30;

    explicit DME_DPF(unsigned payloadSize = 0) : payloadSize_(payloadSize) {}

    // A new probe: nothing of its filler has been discarded yet.
    void decodeHeader(const unsigned char* header) override;
    void encodeHeader(unsigned char* buffer) const override;
    int getHeaderSize() const override { return HEADER_SIZE; }
    // Discards what has come of the filler, never waiting; the filler bytes discarded so far
    // (0 for a size the driver cannot count, which is refused).
    int decodePayload(IDriver* driver, int sub) override;
    int getPayloadSize() const override { return static_cast<int>(payloadSize_); }
    std::unique_ptr<DME> clone() const override;

    // Synchronised time the filler finished arriving; 0 when it did not.
    uint64_t getArrivalTime() const { return arrivalTime_; }

private:
    uint32_t payloadSize_ = 0;
    uint64_t arrivalTime_ = 0;
    uint32_t discarded_ = 0;
};
