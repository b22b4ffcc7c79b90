#include "protocol/ProtoORVOFIXHBV3.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "drivers/IDriver.h"
#include "messages/DME_DSR.h"
#include "messages/ShortPayload.h"
#include "messages/DME_LCT.h"
#include "messages/DME_STREAM.h"
#include "messages/DME_USR.h"
#include "messages/PayloadLimits.h"
#include "runtime/Clock.h"
#include "runtime/LittleEndian.h"
#include "timesync/PeerClock.h"

namespace {

// Discovery and lock encoders put their payload (at most 255 bytes) behind the header, so a
// buffer must hold the largest of those frames even where a driver's MTU is smaller.
constexpr uint32_t kSmallestBuffer =
    std::max<uint32_t>(DME_LCT::HEADER_SIZE, DME_DSR::HEADER_SIZE + ShortPayload::MAX_LENGTH);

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
    state_ = STATE_IDLE;
    std::memset(rxBuffer_.get(), 0, bufferSize_);
    std::memset(txBuffer_.get(), 0, bufferSize_);
    userTemplate().clearPayload();
    for (auto& message : templates_) {
        message->setDelivery(nodeDin_);
    }
    return 1;
}

int ProtoORVOFIXHBV3::protocolDecodeHeader() {
    state_ = STATE_IDLE;
    // A lone byte waits for its partner: read now, it would be lost and the stream out of step.
    if (!usable() || driver_->rx_data_ready(sub_) < 2 || !readHeader()) {
        return 0;
    }
    state_ = STATE_PAYLOAD_PENDING;
    return 1;
}

bool ProtoORVOFIXHBV3::readHeader() {
    unsigned char* rx = rxBuffer_.get();
    int got = readFully(rx, 2);
    if (got != 2) {
        if (got != 0) {
            closeSub();
        }
        return false;
    }
    unsigned short typeset = le::get16(rx);
    int classId = _getTypesetID(typeset);
    current_ = templates_[classId].get();
    if (classId == DME_ID_USR) {
        userTemplate().clearPayload();
    }
    // The discovery and stream header sizes depend on the typeset.
    current_->setTypeset(typeset);
    int rest = current_->getHeaderSize() - 2;
    if (readFully(rx, rest) != rest) {
        closeSub();
        return false;
    }
    // Received flags are OR-ed into the message: the reused template must start clean, or one
    // acknowledgement request would stick to every later frame of its class.
    current_->setFlags(0);
    current_->decodeHeader(rx);
    current_->setDelivery(nodeDin_);
    current_->setReceptionURI(driver_->getURI());
    current_->setRecvTimestamp(PeerClock::syncedMillis(current_->getOrigin()));
    return true;
}

// A peer that has started a header gets a few milliseconds for the rest of it.
int ProtoORVOFIXHBV3::readFully(unsigned char* into, int count) {
    int got = 0;
    int idle = 0;
    while (got < count) {
        int n = driver_->read(sub_, into + got, count - got);
        if (n > 0) {
            got += n;
        } else if (n < 0 || ++idle > REST_OF_FRAME_WAIT_MS) {
            break;
        } else {
            Clock::pauseMillis(1);
        }
    }
    return got;
}

void ProtoORVOFIXHBV3::waitForBytes(int count) {
    for (int waited = 0; waited < REST_OF_FRAME_WAIT_MS && driver_->rx_data_ready(sub_) < count; ++waited) {
        Clock::pauseMillis(1);
    }
}

int ProtoORVOFIXHBV3::protocolDecodePayload() {
    if (state_ != STATE_PAYLOAD_PENDING) {
        return 0;
    }
    state_ = STATE_IDLE;
    if (current_->getTypesetID() == DME_ID_ACK || readPayload()) {
        return 1;
    }
    protocolReset();
    return 0;
}

bool ProtoORVOFIXHBV3::readPayload() {
    int classId = current_->getTypesetID();
    int64_t expected = pendingPayload();
    // These classes take their payload with a single read, so it must all be there first.
    if (classId == DME_ID_DSR || classId == DME_ID_LCK) {
        waitForBytes(static_cast<int>(expected));
    }
    int consumed = current_->decodePayload(driver_, sub_);
    if (consumed == expected) {
        return true;
    }
    discard(unreadAfterFailedPayload(expected, consumed));
    return false;
}

// What the header announced. User and stream decoders report a refused or lost payload as 0
// bytes and an empty buffer, so only the declared length tells it from an empty payload.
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

// Payload bytes of the failed frame still on the stream; -1 when the decoder does not tell
// how much it took (user data drops its count, a probe's flush does not report progress).
int64_t ProtoORVOFIXHBV3::unreadAfterFailedPayload(int64_t expected, int consumed) const {
    switch (current_->getTypesetID()) {
        case DME_ID_STREAM:
            return expected - streamTemplate().getBytesReceived();
        case DME_ID_DSR:
        case DME_ID_LCK:
            return consumed < 0 ? -1 : expected - consumed;
        default:
            return -1;
    }
}

int ProtoORVOFIXHBV3::protocolHalt() {
    if (state_ == STATE_PAYLOAD_PENDING) {
        discard(pendingPayload());
    }
    return protocolReset();
}

// Skips the rest of an abandoned frame so that the next read starts at a frame boundary. When
// that cannot be done (unknown or refused length, failed flush) the stream is beyond repair.
void ProtoORVOFIXHBV3::discard(int64_t count) {
    if (count == 0) {
        return;
    }
    if (count < 0 || count > ORVO_MAX_PAYLOAD || driver_->flush(sub_, static_cast<int>(count)) != 1) {
        closeSub();
    }
}

void ProtoORVOFIXHBV3::closeSub() {
    driver_->close_sub(sub_);
    subClosed_ = true;
    std::printf("Closed sub-channel %d of DIN %llu: its stream lost the frame boundary\n", sub_, nodeDin_);
}

int ProtoORVOFIXHBV3::protocolEncode(DME* message) {
    if (message == nullptr || !usable() || !driver_->is_active() || !isOwnClass(*message)) {
        return 0;
    }
    return encodeFrame(*message) ? 1 : 0;
}

// The peer decodes a frame as the class its typeset names; a message object of another class
// has another header layout and would put the peer's decoder out of step.
bool ProtoORVOFIXHBV3::isOwnClass(const DME& message) const {
    const DME& expected = *templates_[message.getTypesetID()];
    return typeid(message) == typeid(expected);
}

bool ProtoORVOFIXHBV3::encodeFrame(DME& message) {
    unsigned char* tx = txBuffer_.get();
    message.encodeHeader(tx);
    int header = message.getHeaderSize();
    switch (message.getTypesetID()) {
        case DME_ID_DSR:
        case DME_ID_LCK:
            // The encoder has put the payload behind the header: one write sends the frame.
            return writeAll(tx, header + message.getPayloadSize());
        case DME_ID_DPF:
            return writeAll(tx, header) && writeFiller(static_cast<uint32_t>(message.getPayloadSize()));
        case DME_ID_STREAM:
            return writeAll(tx, header) && writeStreamPayload(static_cast<const DME_STREAM&>(message));
        case DME_ID_USR:
            return writeAll(tx, header) && writeUserPayload(static_cast<const DME_USR&>(message));
        default:
            return writeAll(tx, header);
    }
}

bool ProtoORVOFIXHBV3::writeAll(const unsigned char* data, int length) {
    return driver_->write(sub_, data, length) == length;
}

// Writes total bytes in pieces of at most one MTU; pieceAt(offset, size) gives each piece's
// bytes, or null when it cannot.
template <class PieceSource>
bool ProtoORVOFIXHBV3::writePieces(uint32_t total, PieceSource pieceAt) {
    for (uint32_t offset = 0; offset < total;) {
        uint32_t piece = std::min(total - offset, mtu_);
        const unsigned char* data = pieceAt(offset, piece);
        if (data == nullptr || !writeAll(data, static_cast<int>(piece))) {
            return false;
        }
        offset += piece;
    }
    return true;
}

bool ProtoORVOFIXHBV3::writeUserPayload(const DME_USR& message) {
    unsigned char* tx = txBuffer_.get();
    return writePieces(message.DDO::getPayloadSize(), [&](uint32_t offset, uint32_t piece) {
        return message.getPayloadAsBinary(tx, offset, piece) == piece ? tx : nullptr;
    });
}

bool ProtoORVOFIXHBV3::writeFiller(uint32_t total) {
    unsigned char* tx = txBuffer_.get();
    std::memset(tx, 0, bufferSize_);
    return writePieces(total, [tx](uint32_t, uint32_t) { return tx; });
}

bool ProtoORVOFIXHBV3::writeStreamPayload(const DME_STREAM& message) {
    const unsigned char* payload = message.getPayload();
    if (payload == nullptr) {
        return true;
    }
    return writePieces(static_cast<uint32_t>(message.getPayloadSize()),
                       [payload](uint32_t offset, uint32_t) { return payload + offset; });
}
