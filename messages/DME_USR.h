// DME_USR: the message that carries an application's data object. Its typeset, origin,
// timestamp and payload are those of its DDO part.
#pragma once

#include <cstdint>

#include "messages/DDO.h"
#include "messages/DME.h"

class DME_USR : public DME, public DDO {
public:
    static constexpr int HEADER_SIZE = 36;

    DME_USR() = default;
    DME_USR(unsigned long long destination, unsigned short typeset);
    DME_USR(unsigned long long destination, const DDO& ddo);

    unsigned long long getOrigin() const override { return DDO::getOrigin(); }
    void setOrigin(unsigned long long origin) override { DDO::setOrigin(origin); }
    // A new frame: the payload of the last one goes.
    void decodeHeader(const unsigned char* header) override;
    void encodeHeader(unsigned char* buffer) const override;
    int getHeaderSize() const override { return HEADER_SIZE; }
    // Takes what has come of the payload, never waiting; the payload bytes received so far
    // (0 for a length beyond the node's limit, which is refused).
    int decodePayload(IDriver* driver, int sub) override;
    int getPayloadSize() const override { return static_cast<int>(DDO::getPayloadSize()); }
    unsigned short getTypeset() const override { return DDO::getTypeset(); }
    void setTypeset(unsigned short typeset) override { DDO::setTypeset(typeset); }
    void setTimestamp(unsigned long long timestamp) override { DDO::setTimestamp(timestamp); }
    unsigned long long getTimestamp() const override { return DDO::getTimestamp(); }
    std::unique_ptr<DME> clone() const override;

    // Meaningful on a received message only.
    uint64_t getCompletionTime() const { return completionTime_; }
    int32_t getBytesReceived() const { return bytesReceived_; }
    // The length the header announced; stays readable when the payload was refused or lost,
    // so the frame layer knows how many bytes still belong to this frame.
    uint32_t getDeclaredLength() const { return declaredLength_; }
    uint32_t getReservedWord() const { return reservedWord_; }

private:
    uint64_t completionTime_ = 0;
    int32_t bytesReceived_ = 0;
    uint32_t declaredLength_ = 0;
    uint32_t reservedWord_ = 0;
};
