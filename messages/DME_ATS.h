// DME_ATS: one stage of the clock exchange between two nodes; everything it needs travels in
// the common header (the sender's timestamp) and the receive time stamped on arrival.
#pragma once

#include "messages/DME.h"

class DME_ATS : public DME {
public:
    static constexpr int HEADER_SIZE = 34;

    using DME::DME;

    void decodeHeader(const unsigned char* header) override { decodeCommonPrefix(header); }
    // Bytes 26-33 carry nothing; they are sent as zeros.
    void encodeHeader(unsigned char* buffer) const override;
    int getHeaderSize() const override { return HEADER_SIZE; }
    std::unique_ptr<DME> clone() const override;
};
