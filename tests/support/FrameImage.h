// FrameImage: the wire bytes of a message as a channel carries it (header, then payload),
// built from the message classes' own encoders, for feeding drivers and comparing frames;
// and recognisable payload bytes to put in messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class DME;

// Header and payload bytes, in wire order, as the frame layer would write them.
std::vector<uint8_t> frameOf(const DME& message);

// n bytes that change from one to the next, starting at seed, so a shifted or lost piece shows.
std::vector<uint8_t> bytePattern(size_t n, uint8_t seed);
