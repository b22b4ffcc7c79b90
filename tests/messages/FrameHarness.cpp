#include "FrameHarness.h"

#include "drivers/IDriver.h"
#include "runtime/LittleEndian.h"

namespace {

constexpr size_t kMtu = 1416;
// Enough attempts for any read plan a test uses; a decoder that never gets its bytes fails.
constexpr int kReadAttempts = 200;

bool readExactly(IDriver& driver, int sub, unsigned char* buffer, int count) {
    int got = 0;
    for (int attempt = 0; attempt < kReadAttempts && got < count; ++attempt) {
        int n = driver.read(sub, buffer + got, count - got);
        got += n > 0 ? n : 0;
    }
    return got == count;
}

}  // namespace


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
    // Asked again while it is short, as the frame layer does when more bytes come.
    frame.payloadResult = message.decodePayload(&driver, sub);
    for (int attempt = 1; attempt < kReadAttempts && frame.payloadResult != message.getPayloadSize(); ++attempt) {
        frame.payloadResult = message.decodePayload(&driver, sub);
    }
    return frame;
}
