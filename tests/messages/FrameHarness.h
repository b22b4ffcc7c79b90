// Test helpers for the message suites: the wire frame of a message as the frame layer sends
// it, and the frame layer's decoding steps run against a driver.
#pragma once

#include <cstdint>
#include <vector>

#include "messages/DME.h"
#include "protocol/MessageTemplates.h"
#include "support/FrameImage.h"

class IDriver;

// One pre-built message per class, reused frame after frame like the frame layer's templates.
class TemplateTable {
public:
    DME& forTypeset(unsigned short typeset) { return *templates_[_getTypesetID(typeset)]; }

private:
    MessageTemplates templates_ = createMessageTemplates();
};

struct DecodedFrame {
    DME* message = nullptr;  // the template the frame was decoded into; null when no header came
    int payloadResult = 0;   // what decodePayload returned last
};

// Reads the typeset, picks the template, sets the typeset, clears the template's flags, reads
// and decodes the rest of the header, then lets the message read its payload, asking again
// (a bounded number of times) while it is not all there.
DecodedFrame decodeFrame(TemplateTable& templates, IDriver& driver, int sub);
