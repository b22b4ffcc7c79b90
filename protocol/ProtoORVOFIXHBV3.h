// ProtoORVOFIXHBV3: the frame format of a channel. A frame is a message header followed by
// its payload; the typeset in the first two bytes decides the class and so the header size.
// Frames are decoded as their bytes come in, never waiting for the rest, and handed to the
// driver whole, to be written as the link takes them.
#pragma once

#include <cstdint>
#include <memory>

#include "messages/DME.h"
#include "protocol/IProtocol.h"
#include "protocol/MessageTemplates.h"

class DME_STREAM;
class DME_USR;
class IDriver;
struct OutgoingPiece;

class ProtoORVOFIXHBV3 : public IProtocol {
public:
    static constexpr int STATE_IDLE = 0;
    static constexpr int STATE_PAYLOAD_PENDING = 3;
    // A user or stream payload at least this long is written straight from a message the
    // engine has given up, not copied.
    static constexpr uint32_t BORROW_MIN = 4096;

    // The driver is not owned; nor is the feature word, which is kept and never read.
    ProtoORVOFIXHBV3(unsigned long long nodeDin, IDriver* driver, int sub, node_features_u* features);
    ~ProtoORVOFIXHBV3() override;
    ProtoORVOFIXHBV3(const ProtoORVOFIXHBV3&) = delete;
    ProtoORVOFIXHBV3& operator=(const ProtoORVOFIXHBV3&) = delete;

    int protocolInit() override;
    int protocolReset() override;
    int protocolDecodeHeader() override;
    int protocolDecodePayload() override;
    int protocolEncode(DME* message) override;
    int protocolEncode(std::unique_ptr<DME>& message) override;
    int protocolHalt() override;
    DME* takeDME() override { return current_; }

    int getDecoderState() const { return state_; }
    unsigned long long getNodeDin() const { return nodeDin_; }
    node_features_u* getNodeFeatures() const { return features_; }
    // The DIN stamped as delivery into every message decoded from now on.
    void setNodeDin(unsigned long long din) { nodeDin_ = din; }
    int getSub() const { return sub_; }
    // True from the first byte of a frame until its last (an abandoned payload included),
    // i.e. while the peer owes bytes.
    bool inFrame() const;
    // Whether the frame in progress has not advanced for timeout milliseconds, judged from
    // the calls made every so often with the current (steady) time.
    bool stalled(int64_t now, int64_t timeout);
    // Counts a wait the engine chose (its input held back) as no stall: the frame's stall
    // clock starts again at now.
    void restartStallClock(int64_t now);
    // Lets the payload of the frame just handled go, so that a long one does not stay with
    // the channel until the next frame of its class.
    void releasePayload();

private:
    DME_USR& userTemplate() const;
    DME_STREAM& streamTemplate() const;

    // Reads on until the header buffer holds count bytes; false while they have not all come.
    bool readHeaderBytes(int count);
    void startHeader();
    void finishHeader();
    int64_t pendingPayload() const;
    bool refusesPayload(int64_t expected) const;
    // Skips what has come of an abandoned payload; true once all of it is gone.
    bool skipAbandoned();
    void progress();

    bool isOwnClass(const DME& message) const;
    int encode(DME& message, std::unique_ptr<DME>* owner);
    int framePieces(DME& message, bool borrow, OutgoingPiece* pieces, int max);

    unsigned long long nodeDin_;
    IDriver* driver_;
    node_features_u* features_;
    int sub_;
    uint32_t mtu_;
    uint32_t bufferSize_;
    std::unique_ptr<unsigned char[]> rxBuffer_;
    std::unique_ptr<unsigned char[]> txBuffer_;
    DME* current_ = nullptr;
    MessageTemplates templates_;
    int state_ = STATE_IDLE;
    int headerHave_ = 0;  // header bytes received so far (typeset included)
    int headerSize_ = 0;  // known once the typeset has come
    int64_t payloadHave_ = 0;
    int64_t skipLeft_ = 0;
    uint32_t progress_ = 0;  // counts the steps a frame took
    uint32_t progressSeen_ = 0;
    int64_t progressSeenAt_ = 0;
};
