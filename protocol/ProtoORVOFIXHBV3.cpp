#include "protocol/ProtoORVOFIXHBV3.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "drivers/IDriver.h"
#include "messages/DME_DSR.h"
#include "messages/DME_LCK.h"
#include "messages/DME_LCT.h"
#include "messages/DME_STREAM.h"
#include "messages/DME_USR.h"
#include "messages/PayloadLimits.h"
#include "messages/ShortPayload.h"
#include "protocol/SentFrame.h"
#include "runtime/LittleEndian.h"
#include "runtime/PeerClock.h"

namespace {

// Discovery and lock encoders put their payload (at most 255 bytes) behind the header, so a
// buffer must hold the largest of those frames even where a driver's MTU is smaller.
constexpr uint32_t kSmallestBuffer =
    std::max<uint32_t>(DME_LCT::HEADER_SIZE, DME_DSR::HEADER_SIZE + ShortPayload::MAX_LENGTH);
// Filler of throughput probes (zeros, never written to), borrowed by every probe frame.
constexpr uint32_t kFillerBlock = 1024 * 1024;
unsigned char zeroFiller[kFillerBlock];
// A frame's pieces: a header, and a payload or up to 64 MiB of filler.
constexpr int kMaxPieces = 65;

uint32_t mtuOf(IDriver* driver) {
    int mtu = driver != nullptr ? driver->get_mtu() : 0;
    return mtu > 0 ? static_cast<uint32_t>(mtu) : kSmallestBuffer;
}

}  // namespace

ProtoORVOFIXHBV3::ProtoORVOFIXHBV3(unsigned long long nodeDin, IDriver* driver, int sub,
                                   node_features_u* features)
    : nodeDin_(nodeDin),
      driver_(driver),
      features_(features),
      sub_(sub),
      mtu_(mtuOf(driver)),
      bufferSize_(std::max(mtu_, kSmallestBuffer)),
      rxBuffer_(new unsigned char[bufferSize_]()),
      txBuffer_(new unsigned char[bufferSize_]()),
      templates_(createMessageTemplates()) {}

ProtoORVOFIXHBV3::~ProtoORVOFIXHBV3() = default;

DME_USR& ProtoORVOFIXHBV3::userTemplate() const { return static_cast<DME_USR&>(*templates_[DME_ID_USR]); }

DME_STREAM& ProtoORVOFIXHBV3::streamTemplate() const {
    return static_cast<DME_STREAM&>(*templates_[DME_ID_STREAM]);
}

int ProtoORVOFIXHBV3::protocolInit() { return protocolReset(); }

int ProtoORVOFIXHBV3::protocolReset() {
    if (driver_ != nullptr) {
        driver_->cancel_read(sub_);  // a payload being received straight to a template goes
    }
    state_ = STATE_IDLE;
    headerHave_ = 0;
    headerSize_ = 0;
    payloadHave_ = 0;
    std::memset(rxBuffer_.get(), 0, bufferSize_);
    userTemplate().clearPayload();
    streamTemplate().clearPayload();
    for (auto& message : templates_) {
        message->setDelivery(nodeDin_);
    }
    return 1;
}

bool ProtoORVOFIXHBV3::inFrame() const { return headerHave_ != 0 || state_ == STATE_PAYLOAD_PENDING || skipLeft_ != 0; }

void ProtoORVOFIXHBV3::progress() { ++progress_; }

bool ProtoORVOFIXHBV3::stalled(int64_t now, int64_t timeout) {
    if (progress_ != progressSeen_ || progressSeenAt_ == 0) {
        progressSeen_ = progress_;
        progressSeenAt_ = now;
        return false;
    }
    return now - progressSeenAt_ >= timeout;
}

void ProtoORVOFIXHBV3::restartStallClock(int64_t now) {
    progressSeen_ = progress_;
    progressSeenAt_ = now;
}

void ProtoORVOFIXHBV3::releasePayload() {
    if (state_ == STATE_IDLE) {
        userTemplate().clearPayload();
        streamTemplate().clearPayload();
    }
}

int ProtoORVOFIXHBV3::protocolDecodeHeader() {
    if (state_ == STATE_PAYLOAD_PENDING) {
        protocolHalt();  // a payload nobody asked for is skipped, never taken for headers
    }
    if (driver_ == nullptr || !skipAbandoned()) {
        return 0;
    }
    if (headerHave_ < 2) {
        if (!readHeaderBytes(2)) {
            return 0;  // a lone byte waits for its partner
        }
        startHeader();
    }
    if (!readHeaderBytes(headerSize_)) {
        return 0;
    }
    finishHeader();
    return 1;
}

bool ProtoORVOFIXHBV3::readHeaderBytes(int count) {
    while (headerHave_ < count) {
        int got = driver_->read(sub_, rxBuffer_.get() + headerHave_, count - headerHave_);
        if (got <= 0) {
            return false;
        }
        headerHave_ += got;
        progress();
    }
    return true;
}

// The typeset has come: it picks the template, whose header size says how much follows.
void ProtoORVOFIXHBV3::startHeader() {
    unsigned short typeset = le::get16(rxBuffer_.get());
    int classId = _getTypesetID(typeset);
    current_ = templates_[classId].get();
    if (classId == DME_ID_USR) {
        userTemplate().clearPayload();
    }
    // The discovery and stream header sizes depend on the typeset.
    current_->setTypeset(typeset);
    headerSize_ = current_->getHeaderSize();
}

void ProtoORVOFIXHBV3::finishHeader() {
    // Received flags are OR-ed into the message: the reused template must start clean, or one
    // acknowledgement request would stick to every later frame of its class.
    current_->setFlags(0);
    current_->decodeHeader(rxBuffer_.get() + 2);
    current_->setDelivery(nodeDin_);
    current_->setReceptionURI(driver_->getURI());
    current_->setRecvTimestamp(PeerClock::syncedMillis(current_->getOrigin()));
    headerHave_ = 0;
    payloadHave_ = 0;
    state_ = STATE_PAYLOAD_PENDING;
}

int ProtoORVOFIXHBV3::protocolDecodePayload() {
    if (state_ != STATE_PAYLOAD_PENDING) {
        return PAYLOAD_REFUSED;
    }
    if (current_->getTypesetID() == DME_ID_ACK) {
        state_ = STATE_IDLE;
        return PAYLOAD_DECODED;
    }
    int64_t expected = pendingPayload();
    if (refusesPayload(expected)) {
        protocolHalt();
        return PAYLOAD_REFUSED;
    }
    int consumed = current_->decodePayload(driver_, sub_);
    if (consumed > payloadHave_) {
        payloadHave_ = consumed;
        progress();
    }
    if (consumed != expected) {
        return PAYLOAD_INCOMPLETE;
    }
    state_ = STATE_IDLE;
    return PAYLOAD_DECODED;
}

// What the header announced. User and stream decoders report a refused payload as 0 bytes and
// an empty buffer, so only the declared length tells it from an empty payload.
int64_t ProtoORVOFIXHBV3::pendingPayload() const {
    switch (current_->getTypesetID()) {
        case DME_ID_USR:
            return userTemplate().getDeclaredLength();
        case DME_ID_STREAM:
            return current_->getTypeset() == DME_STREAM::TYPESET_DATA ? streamTemplate().getDeclaredLength() : 0;
        default:
            return current_->getPayloadSize();
    }
}

// Payloads their message will not take: too long to hold, or announced by a lock answer,
// which has none.
bool ProtoORVOFIXHBV3::refusesPayload(int64_t expected) const {
    switch (current_->getTypesetID()) {
        case DME_ID_USR:
        case DME_ID_STREAM:
            return expected > static_cast<int64_t>(ORVO_MAX_PAYLOAD);
        case DME_ID_DPF:
            return expected > INT32_MAX;
        case DME_ID_LCK:
            return current_->getTypeset() == DME_LCK::TYPESET_ANSWER && expected != 0;
        default:
            return false;
    }
}

int ProtoORVOFIXHBV3::protocolHalt() {
    int64_t left = state_ == STATE_PAYLOAD_PENDING ? pendingPayload() - payloadHave_ : 0;
    int result = protocolReset();
    skipLeft_ += left;
    skipAbandoned();
    return result;
}

bool ProtoORVOFIXHBV3::skipAbandoned() {
    while (skipLeft_ != 0) {
        int chunk = static_cast<int>(std::min<int64_t>(skipLeft_, INT32_MAX));
        int dropped = driver_->flush(sub_, chunk);
        if (dropped <= 0) {
            return false;
        }
        skipLeft_ -= dropped;
        progress();
    }
    return true;
}

int ProtoORVOFIXHBV3::protocolEncode(DME* message) {
    return message == nullptr ? 0 : encode(*message, nullptr);
}

int ProtoORVOFIXHBV3::protocolEncode(std::unique_ptr<DME>& message) {
    return message == nullptr ? 0 : encode(*message, &message);
}

// The peer decodes a frame as the class its typeset names; a message object of another class
// has another header layout and would put the peer's decoder out of step.
bool ProtoORVOFIXHBV3::isOwnClass(const DME& message) const {
    const DME& expected = *templates_[message.getTypesetID()];
    return typeid(message) == typeid(expected);
}

int ProtoORVOFIXHBV3::encode(DME& message, std::unique_ptr<DME>* owner) {
    if (driver_ == nullptr || !driver_->is_active() || !isOwnClass(message)) {
        return 0;
    }
    OutgoingPiece pieces[kMaxPieces];
    int count = framePieces(message, owner != nullptr, pieces, kMaxPieces);
    if (count <= 0) {
        return 0;
    }
    // The frame keeps the message it was given until it has been written.
    auto keeper = std::make_unique<SentFrame>(owner != nullptr ? std::move(*owner) : nullptr);
    std::unique_ptr<OutgoingFrame> frame = std::move(keeper);
    if (driver_->queue_frame(sub_, pieces, count, frame)) {
        return 1;
    }
    if (owner != nullptr) {
        *owner = std::move(static_cast<SentFrame&>(*frame).message);
    }
    return 0;
}

// The frame as pieces: the header (with the payload behind it for discovery and lock
// messages) copied from the transmit buffer, then the payload. A payload is borrowed from the
// message only when the message goes with the frame; probe filler is always borrowed. The
// number of pieces, or 0 when the frame does not fit in max.
int ProtoORVOFIXHBV3::framePieces(DME& message, bool borrow, OutgoingPiece* pieces, int max) {
    unsigned char* tx = txBuffer_.get();
    message.encodeHeader(tx);
    uint32_t header = static_cast<uint32_t>(message.getHeaderSize());
    const unsigned char* payload = nullptr;
    uint32_t size = 0;
    switch (message.getTypesetID()) {
        case DME_ID_DSR:
        case DME_ID_LCK:
            header += static_cast<uint32_t>(message.getPayloadSize());
            break;
        case DME_ID_USR:
            payload = static_cast<const DME_USR&>(message).payloadData();
            size = static_cast<const DME_USR&>(message).DDO::getPayloadSize();
            break;
        case DME_ID_STREAM:
            payload = static_cast<const DME_STREAM&>(message).getPayload();
            size = payload != nullptr ? static_cast<uint32_t>(message.getPayloadSize()) : 0;
            break;
        default:
            break;
    }
    int count = 0;
    pieces[count++] = OutgoingPiece{tx, header, false};
    if (size != 0) {
        pieces[count++] = OutgoingPiece{payload, size, borrow && size >= BORROW_MIN};
    }
    if (message.getTypesetID() == DME_ID_DPF) {
        for (uint32_t left = static_cast<uint32_t>(message.getPayloadSize()); left != 0;) {
            if (count == max) {
                return 0;
            }
            uint32_t piece = std::min(left, kFillerBlock);
            pieces[count++] = OutgoingPiece{zeroFiller, piece, true};
            left -= piece;
        }
    }
    return count;
}
