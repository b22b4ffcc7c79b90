/*
 * Encodes only the common prefix and pads the header to its 34 bytes with zeros.
 */
#include "messages/DME_ATS.h"

#include <cstring>

void DME_ATS::encodeHeader(unsigned char* buffer) const {
    encodeCommonPrefix(buffer);
    std::memset(buffer + COMMON_PREFIX_SIZE, 0, HEADER_SIZE - COMMON_PREFIX_SIZE);
}

std::unique_ptr<DME> DME_ATS::clone() const { return std::make_unique<DME_ATS>(*this); }
