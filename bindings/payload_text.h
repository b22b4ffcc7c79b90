// Text forms of payload bytes shared by the DDO class and the wrapper's helpers.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

class DDO;

namespace orvo {
namespace bindings {

// A copy of the whole payload (payload-size bytes from offset 0).
std::vector<unsigned char> payloadCopy(const DDO& ddo);

// Two lowercase hexadecimal digits a byte, no separators; with max_bytes non-zero and below
// the size, only the first max_bytes bytes followed by "...".
std::string payloadHex(const std::vector<unsigned char>& bytes, unsigned max_bytes);

pybind11::bytes toBytes(const std::vector<unsigned char>& bytes);

// Strict UTF-8 decoding; invalid input raises the interpreter's decoding error.
pybind11::str toStrictUtf8(const char* data, size_t size);

// The whole payload as strict UTF-8 text; with a terminator, one NUL character follows it.
pybind11::str payloadText(const DDO& ddo, bool withTerminator = false);

}  // namespace bindings
}  // namespace orvo
