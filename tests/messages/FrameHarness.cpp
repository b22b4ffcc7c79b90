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
