// DME_FTC: fetch-all request (0x8016) and answer (0x8017), flooded through a network to list
// its nodes. Both directions print a dump of the header's wire bytes.
#pragma once

#include <cstdint>

#include "messages/DME.h"

class DME_FTC : public DME {
public:
    static constexpr int HEADER_SIZE = 44;

    DME_FTC() = default;
    DME_FTC(unsigned long long origin, unsigned char ttl);

    void decodeHeader(const unsigned char* header) override;
    void encodeHeader(unsigned char* buffer) const override;
    int getHeaderSize() const override { return HEADER_SIZE; }
    std::unique_ptr<DME> clone() const override;

    uint64_t getRequester() const { return requester_; }
    void setRequester(uint64_t din) { requester_ = din; }
    uint64_t getSid() const { return sid_; }
    void setSid(uint64_t sid) { sid_ = sid; }
    uint8_t getTtl() const { return ttl_; }
    void setTtl(uint8_t ttl) { ttl_ = ttl; }
    uint8_t getRequestId() const { return requestId_; }
    void setRequestId(uint8_t id) { requestId_ = id; }

private:
    uint64_t requester_ = 0;
    uint64_t sid_ = 0;
    uint8_t ttl_ = 0;
    uint8_t requestId_ = 0;
};
