// DME_ACK: the acknowledgement a node sends for a message that asked for one.
#pragma once

#include <cstdint>

#include "messages/DME.h"

class DME_ACK : public DME {
public:
    static constexpr unsigned short TYPESET = 0x8012;
    static constexpr int HEADER_SIZE = 28;
    // Fixed check value; it does not depend on the message.
    static constexpr uint16_t CHECK_VALUE = 0x4DFE;

    using DME::DME;

    void decodeHeader(const unsigned char* header) override;
    void encodeHeader(unsigned char* buffer) const override;
    int getHeaderSize() const override { return HEADER_SIZE; }
    void calculateChecksum() override { checkValue_ = CHECK_VALUE; }
    std::unique_ptr<DME> clone() const override;

    uint16_t getCheckValue() const { return checkValue_; }

private:
    uint16_t checkValue_ = 0;
};
