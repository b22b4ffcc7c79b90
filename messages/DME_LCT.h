// DME_LCT: locate request (0x8002) and answer (0x8003), flooded with a hop budget and
// gathering the rate, delay and link kinds of the path it takes.
#pragma once

#include <cstdint>

#include "messages/DME.h"

class DME_LCT : public DME {
public:
    static constexpr int HEADER_SIZE = 55;
    // Path rate of a message no hop has measured yet.
    static constexpr uint32_t RATE_UNMEASURED = 0xFFFFFFFF;

    DME_LCT() = default;
    DME_LCT(unsigned long long origin, unsigned char ttl);

    void decodeHeader(const unsigned char* header) override;
    void encodeHeader(unsigned char* buffer) const override;
    int getHeaderSize() const override { return HEADER_SIZE; }
    std::unique_ptr<DME> clone() const override;

    uint64_t getRequester() const { return requester_; }
    void setRequester(uint64_t din) { requester_ = din; }
    uint64_t getTarget() const { return target_; }
    void setTarget(uint64_t din) { target_ = din; }
    uint8_t getTtl() const { return ttl_; }
    void setTtl(uint8_t ttl) { ttl_ = ttl; }
    // Bytes per second, the lowest seen along the path.
    uint32_t getPathRate() const { return pathRate_; }
    void setPathRate(uint32_t rate) { pathRate_ = rate; }
    // Milliseconds, the largest hop delay seen.
    uint32_t getPathDelay() const { return pathDelay_; }
    void setPathDelay(uint32_t millis) { pathDelay_ = millis; }
    // Bit n set once the message crossed a link of kind n.
    uint32_t getLinkMask() const { return linkMask_; }
    void setLinkMask(uint32_t mask) { linkMask_ = mask; }

private:
    uint64_t requester_ = 0;
    uint64_t target_ = 0;
    uint8_t ttl_ = 0;
    uint32_t pathRate_ = RATE_UNMEASURED;
    uint32_t pathDelay_ = 0;
    uint32_t linkMask_ = 0;
};
