// ProtoORVOFIXHBV3: the frame format of a channel. A frame is a message header followed by
// its payload; the typeset in the first two bytes decides the class and so the header size.
#pragma once

#include <cstdint>
#include <memory>

#include "messages/DME.h"
#include "protocol/IProtocol.h"
#include "protocol/MessageTemplates.h"

class DME_STREAM;
class DME_USR;
class IDriver;

class ProtoORVOFIXHBV3 : public IProtocol {
public:
    static constexpr int STATE_IDLE = 0;
    static constexpr int STATE_PAYLOAD_PENDING = 3;
    // Milliseconds a peer gets to complete a header (or a short payload) it has started.
    static constexpr int REST_OF_FRAME_WAIT_MS = 20;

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
    int protocolHalt() override;
    DME* takeDME() override { return current_; }

    int getDecoderState() const { return state_; }
    unsigned long long getNodeDin() const { return nodeDin_; }
    node_features_u* getNodeFeatures() const { return features_; }
    // The DIN stamped as delivery into every message decoded from now on.
    void setNodeDin(unsigned long long din) { nodeDin_ = din; }
    // True once the protocol closed its sub-channel because the byte stream could not be
    // brought back to a frame boundary; it then neither reads nor writes again, and the
    // channel needs a new sub-channel and protocol.
    bool isSubClosed() const { return subClosed_; }

private:
    bool usable() const { return driver_ != nullptr && !subClosed_; }
    DME_USR& userTemplate() const;
    DME_STREAM& streamTemplate() const;

    int readFully(unsigned char* into, int count);
    void waitForBytes(int count);
    bool readHeader();
    bool readPayload();
    int64_t pendingPayload() const;
    int64_t unreadAfterFailedPayload(int64_t expected, int consumed) const;
    void discard(int64_t count);
    void closeSub();

    bool isOwnClass(const DME& message) const;
    bool writeAll(const unsigned char* data, int length);
    template <class PieceSource>
    bool writePieces(uint32_t total, PieceSource pieceAt);
    bool encodeFrame(DME& message);
    bool writeUserPayload(const DME_USR& message);
    bool writeFiller(uint32_t total);
    bool writeStreamPayload(const DME_STREAM& message);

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
    bool subClosed_ = false;
};
