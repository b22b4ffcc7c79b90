// What a frame handed to a driver is made of: pieces of bytes, each copied into the driver's
// queue or borrowed from memory that the frame's keeper holds until the frame has been
// written. A keeper the driver could not write out is handed back to whoever queued it.
#pragma once

#include <cstdint>

struct OutgoingPiece {
    const unsigned char* data;
    uint32_t size;
    bool borrowed;  // not copied: must stay valid while the frame's keeper lives
};

class OutgoingFrame {
public:
    virtual ~OutgoingFrame() = default;
};
