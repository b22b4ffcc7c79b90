/*
 * Builds a message's wire image by letting its header encoder write into a pre-filled buffer and
 * then appending the payload the frame layer would send. It also makes recognisable byte patterns
 * for payloads. For discovery and lock messages the encoder writes the payload too, so the buffer
 * is only trimmed. For other types the payload is read from the message according to its concrete
 * type.
 */
#include "support/FrameImage.h"

#include "messages/DME_DPF.h"
#include "messages/DME_DSR.h"
#include "messages/DME_LCK.h"
#include "messages/DME_STREAM.h"
#include "messages/DME_USR.h"

namespace {

// Room for the largest header plus a discovery or lock payload.
constexpr size_t kHeadRoom = 1416;
// Bytes an encoder leaves alone keep this value, so a frame shows them.
constexpr uint8_t kUntouched = 0xAA;

std::vector<uint8_t> payloadOf(const DME& message) {
    if (auto* usr = dynamic_cast<const DME_USR*>(&message)) {
        // Takes the size from DDO's own getPayloadSize, not from the message's override.
        std::vector<uint8_t> bytes(usr->DDO::getPayloadSize());
        usr->getPayloadAsBinary(bytes.data(), 0, static_cast<unsigned>(bytes.size()));
        return bytes;
    }
    if (auto* stream = dynamic_cast<const DME_STREAM*>(&message)) {
        const unsigned char* data = stream->getPayload();
        // A stream without payload data yields an empty payload.
        return data ? std::vector<uint8_t>(data, data + stream->getPayloadSize()) : std::vector<uint8_t>();
    }
    if (dynamic_cast<const DME_DPF*>(&message) != nullptr) {
        // DPF payloads appear as zero bytes, as many as the message's payload size.
        return std::vector<uint8_t>(static_cast<size_t>(message.getPayloadSize()), 0);
    }
    // Other message types add no payload bytes.
    return {};
}

// The discovery and lock encoders put their payload behind the header themselves.
bool encodesPayloadWithHeader(const DME& message) {
    return dynamic_cast<const DME_DSR*>(&message) != nullptr || dynamic_cast<const DME_LCK*>(&message) != nullptr;
}

}  // namespace

std::vector<uint8_t> frameOf(const DME& message) {
    std::vector<uint8_t> buffer(kHeadRoom, kUntouched);
    message.encodeHeader(buffer.data());
    if (encodesPayloadWithHeader(message)) {
        // Keeps the header and payload as the encoder wrote them and drops the rest of the fill.
        buffer.resize(static_cast<size_t>(message.getHeaderSize() + message.getPayloadSize()));
        return buffer;
    }
    // Trimmed to the header alone before the payload is appended.
    buffer.resize(static_cast<size_t>(message.getHeaderSize()));
    std::vector<uint8_t> payload = payloadOf(message);
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    return buffer;
}

std::vector<uint8_t> bytePattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        // e.g. seed 10 gives 10, 23, 36 and so on, wrapping mod 256.
        bytes[i] = static_cast<uint8_t>(seed + i * 13);
    }
    return bytes;
}
