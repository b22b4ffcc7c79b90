// DME_STREAM: stream open (0x7FFB), data (0x7FFC), acknowledgement (0x7FFD) and close
// (0x7FFE). Only a data message carries a payload, which it owns.
#pragma once

#include <cstdint>
#include <memory>

#include "messages/DME.h"

class DME_STREAM : public DME {
public:
    static constexpr unsigned short TYPESET_OPEN = 0x7FFB;
    static constexpr unsigned short TYPESET_DATA = 0x7FFC;
    static constexpr unsigned short TYPESET_ACK = 0x7FFD;
    static constexpr unsigned short TYPESET_CLOSE = 0x7FFE;
    static constexpr int DATA_HEADER_SIZE = 40;
    static constexpr int HEADER_SIZE = 36;

    DME_STREAM() = default;
    DME_STREAM(const DME_STREAM& other);
    ~DME_STREAM() override = default;

    // Reads the typeset set before: the data layout has a length field the others lack. A
    // new data frame: the payload of the last one goes.
    void decodeHeader(const unsigned char* header) override;
    void encodeHeader(unsigned char* buffer) const override;
    int getHeaderSize() const override;
    // Takes what has come of a data payload, never waiting; the payload bytes received so far
    // (0 for a length beyond the node's limit, which is refused).
    int decodePayload(IDriver* driver, int sub) override;
    // The payload size for a data message, 0 for the others.
    int getPayloadSize() const override;
    std::unique_ptr<DME> clone() const override;

    // Releases any payload and allocates a zero-filled one of size bytes (none for 0).
    unsigned allocatePayload(unsigned size);
    void clearPayload();
    void setPayload(const unsigned char* data, unsigned size);
    unsigned char* getPayload() { return payload_.get(); }
    const unsigned char* getPayload() const { return payload_.get(); }

    uint32_t getStreamId() const { return streamId_; }
    void setStreamId(uint32_t id) { streamId_ = id; }
    uint32_t getSequence() const { return sequence_; }
    void setSequence(uint32_t sequence) { sequence_ = sequence; }
    // The length a received data header announced; stays readable when the payload was
    // refused, so the frame layer knows how many bytes still belong to this frame.
    uint32_t getDeclaredLength() const { return declaredLength_; }
    uint32_t getBytesReceived() const { return bytesReceived_; }

private:
    uint32_t streamId_ = 0;
    uint32_t sequence_ = 0;
    uint32_t declaredLength_ = 0;
    std::unique_ptr<unsigned char[]> payload_;
    uint32_t payloadSize_ = 0;
    uint32_t bytesReceived_ = 0;
};
