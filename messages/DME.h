// DME: the envelope of every message between two nodes (origin, destination, typeset,
// timestamp) plus the bookkeeping the engine keeps while it waits, travels and arrives.
#pragma once

#include <cstdint>
#include <memory>

class IDriver;
class URI;

// The class a typeset is decoded as; also the index of its template in the frame layer.
enum dme_class_id_t : int {
    DME_ID_USR = 0,
    DME_ID_ATS = 1,
    DME_ID_DSR = 2,
    DME_ID_LCT = 3,
    DME_ID_NET = 4,
    DME_ID_LCK = 5,
    DME_ID_DPF = 6,
    DME_ID_STREAM = 7,
    DME_ID_SYS = 8,
    DME_ID_ACK = 9,
    DME_ID_FTC = 10,
    DME_CLASS_COUNT = 11,
};

// The class number of a typeset; the first matching rule wins, so the stream typesets and a
// few system typesets carried as user data are picked out before the ranges.
int _getTypesetID(unsigned short typeset);

class DME {
public:
    // Bit 0 of the flags: the sender wants an acknowledgement.
    static constexpr uint16_t FLAG_ACK_REQUESTED = 0x0001;
    // Wire size of typeset, origin, destination and timestamp, the prefix most headers share.
    static constexpr int COMMON_PREFIX_SIZE = 26;

    DME() = default;
    explicit DME(unsigned long long destination) : destination_(destination) {}
    explicit DME(unsigned short typeset) : typeset_(typeset) {}
    DME& operator=(const DME&) = delete;

    virtual ~DME() = default;
    virtual unsigned long long getOrigin() const { return origin_; }
    virtual void setOrigin(unsigned long long origin) { origin_ = origin; }
    virtual void setDestinationDin(unsigned long long din) { destination_ = din; }
    virtual unsigned long long getDestinationDin() const { return destination_; }
    virtual bool isDestinated(unsigned long long din) const { return getDestinationDin() == din; }
    virtual void setDelivery(unsigned long long din) { delivery_ = din; }
    virtual unsigned long long getDelivery() const { return delivery_; }
    // Given the header from wire byte 2 on: the frame layer has consumed the typeset and
    // passed it to setTypeset first.
    virtual void decodeHeader(const unsigned char*) {}
    // Writes getHeaderSize() bytes, typeset first (some classes add their payload behind).
    virtual void encodeHeader(unsigned char*) const {}
    // Full wire size of the header, typeset included.
    virtual int getHeaderSize() const { return 0; }
    // Reads the payload that follows the header; the number of payload bytes obtained.
    virtual int decodePayload(IDriver*, int) { return 0; }
    virtual int encodePayload(unsigned char*, unsigned) { return 0; }
    virtual int getPayloadSize() const { return 0; }
    virtual unsigned short getTypeset() const { return typeset_; }
    virtual void setTypeset(unsigned short typeset) { typeset_ = typeset; }
    virtual void calculateChecksum() {}
    virtual void setTimestamp(unsigned long long timestamp) { timestamp_ = timestamp; }
    virtual unsigned long long getTimestamp() const { return timestamp_; }
    virtual std::unique_ptr<DME> clone() const;

    int getTypesetID() const { return _getTypesetID(getTypeset()); }

    uint16_t getFlags() const { return flags_; }
    void setFlags(uint16_t flags) { flags_ = flags; }
    uint32_t getRetryCounter() const { return retryCounter_; }
    void setRetryCounter(uint32_t count) { retryCounter_ = count; }
    uint64_t getRecvTimestamp() const { return recvTimestamp_; }
    void setRecvTimestamp(uint64_t millis) { recvTimestamp_ = millis; }
    URI* getReceptionURI() const { return receptionURI_; }
    void setReceptionURI(URI* uri) { receptionURI_ = uri; }

protected:
    DME(const DME&) = default;

    // Received flags only ever add bits.
    void mergeFlags(uint16_t flags) { flags_ |= flags; }
    // Bytes 0-25: typeset, origin, destination, timestamp.
    void encodeCommonPrefix(unsigned char* buffer) const;
    void decodeCommonPrefix(const unsigned char* header);
    // The byte of a header given to decodeHeader that sits at a wire offset.
    static const unsigned char* atWire(const unsigned char* header, int wireOffset) {
        return header + (wireOffset - 2);
    }

private:
    unsigned long long origin_ = 0;
    unsigned long long destination_ = 0;
    unsigned long long delivery_ = 0;
    unsigned short typeset_ = 0;
    uint16_t flags_ = 0;
    uint32_t retryCounter_ = 0;
    unsigned long long timestamp_ = 0;
    uint64_t recvTimestamp_ = 0;
    URI* receptionURI_ = nullptr;  // the receiving driver's address; not owned
};
