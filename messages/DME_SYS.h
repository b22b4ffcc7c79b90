// DME_SYS: every system message no other class claims (node features among them), carrying
// one 32-bit value and the flags.
#pragma once

#include <cstdint>

#include "messages/DME.h"

class DME_SYS : public DME {
public:
    static constexpr int HEADER_SIZE = 32;

    using DME::DME;

    void decodeHeader(const unsigned char* header) override;
    void encodeHeader(unsigned char* buffer) const override;
    int getHeaderSize() const override { return HEADER_SIZE; }
    std::unique_ptr<DME> clone() const override;

    uint32_t getValue() const { return value_; }
    void setValue(uint32_t value) { value_ = value; }

private:
    uint32_t value_ = 0;
};
