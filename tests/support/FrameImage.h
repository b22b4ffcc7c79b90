// FrameImage: the wire bytes of a message as a channel carries it (header, then payload),
// built from the message classes' own encoders, for feeding drivers and comparing frames.
#pragma once

#include <cstdint>
#include <vector>

class DME;

// Header and payload bytes, in wire order, as the frame layer would write them.
std::vector<uint8_t> frameOf(const DME& message);
