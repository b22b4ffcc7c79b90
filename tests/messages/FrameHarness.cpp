#include "FrameHarness.h"

#include "drivers/IDriver.h"
#include "messages/DME_ACK.h"
#include "messages/DME_ATS.h"
#include "messages/DME_DPF.h"
#include "messages/DME_DSR.h"
#include "messages/DME_FTC.h"
#include "messages/DME_LCK.h"
#include "messages/DME_LCT.h"
#include "messages/DME_NET.h"
#include "messages/DME_STREAM.h"
#include "messages/DME_SYS.h"
#include "messages/DME_USR.h"
#include "runtime/LittleEndian.h"

namespace {

constexpr size_t kMtu = 1416;
// Bytes an encoder leaves alone keep this value, so a frame shows them.
constexpr uint8_t kUntouched = 0xAA;
// Enough attempts for any read plan a test uses; a decoder that never gets its bytes fails.
constexpr int kReadAttempts = 200;

std::vector<uint8_t> payloadOf(const DME& message) {
    if (auto* usr = dynamic_cast<const DME_USR*>(&message)) {
        std::vector<uint8_t> bytes(usr->DDO::getPayloadSize());
        usr->getPayloadAsBinary(bytes.data(), 0, static_cast<unsigned>(bytes.size()));
        return bytes;
    }
    if (auto* stream = dynamic_cast<const DME_STREAM*>(&message)) {
        const unsigned char* data = stream->getPayload();
        return data ? std::vector<uint8_t>(data, data + stream->getPayloadSize()) : std::vector<uint8_t>();
    }
    if (dynamic_cast<const DME_DPF*>(&message) != nullptr) {
        return std::vector<uint8_t>(static_cast<size_t>(message.getPayloadSize()), 0);
    }
    return {};
}

// The discovery and lock encoders put their payload behind the header themselves.
bool encodesPayloadWithHeader(const DME& message) {
    return dynamic_cast<const DME_DSR*>(&message) != nullptr || dynamic_cast<const DME_LCK*>(&message) != nullptr;
}

bool readExactly(IDriver& driver, int sub, unsigned char* buffer, int count) {
    int got = 0;
    for (int attempt = 0; attempt < kReadAttempts && got < count; ++attempt) {
        int n = driver.read(sub, buffer + got, count - got);
        got += n > 0 ? n : 0;
    }
    return got == count;
}

}  // namespace

std::vector<uint8_t> frameOf(const DME& message) {
    std::vector<uint8_t> buffer(kMtu, kUntouched);
    message.encodeHeader(buffer.data());
    if (encodesPayloadWithHeader(message)) {
        buffer.resize(static_cast<size_t>(message.getHeaderSize() + message.getPayloadSize()));
        return buffer;
    }
    buffer.resize(static_cast<size_t>(message.getHeaderSize()));
    std::vector<uint8_t> payload = payloadOf(message);
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    return buffer;
}

TemplateTable::TemplateTable() {
    templates_[DME_ID_USR] = std::make_unique<DME_USR>();
    templates_[DME_ID_ATS] = std::make_unique<DME_ATS>();
    templates_[DME_ID_DSR] = std::make_unique<DME_DSR>();
    templates_[DME_ID_LCT] = std::make_unique<DME_LCT>();
    templates_[DME_ID_NET] = std::make_unique<DME_NET>();
    templates_[DME_ID_LCK] = std::make_unique<DME_LCK>();
    templates_[DME_ID_DPF] = std::make_unique<DME_DPF>(0);
    templates_[DME_ID_STREAM] = std::make_unique<DME_STREAM>();
    templates_[DME_ID_SYS] = std::make_unique<DME_SYS>();
    templates_[DME_ID_ACK] = std::make_unique<DME_ACK>();
    templates_[DME_ID_FTC] = std::make_unique<DME_FTC>();
}

DecodedFrame decodeFrame(TemplateTable& templates, IDriver& driver, int sub) {
    unsigned char buffer[kMtu];
    DecodedFrame frame;
    if (!readExactly(driver, sub, buffer, 2)) {
        return frame;
    }
    unsigned short typeset = le::get16(buffer);
    DME& message = templates.forTypeset(typeset);
    // The header size of discovery and stream messages depends on the typeset.
    message.setTypeset(typeset);
    if (!readExactly(driver, sub, buffer, message.getHeaderSize() - 2)) {
        return frame;
    }
    // Received flags are OR-ed into the message, so a reused template starts each frame clean;
    // otherwise one acknowledgement request would stick to every later frame of its class.
    message.setFlags(0);
    message.decodeHeader(buffer);
    frame.message = &message;
    frame.payloadResult = message.decodePayload(&driver, sub);
    return frame;
}
