// DME_NET: network assignment (0x800E) and its answer (0x800F), carrying a network's SID.
#pragma once

#include <cstdint>

#include "messages/DME.h"

class DME_NET : public DME {
public:
    static constexpr int HEADER_SIZE = 34;

    using DME::DME;

    void decodeHeader(const unsigned char* header) override;
    void encodeHeader(unsigned char* buffer) const override;
    int getHeaderSize() const override { return HEADER_SIZE; }
    std::unique_ptr<DME> clone() const override;

    uint64_t getSid() const { return sid_; }
    void setSid(uint64_t sid) { sid_ = sid; }

private:
    uint64_t sid_ = 0;
};
