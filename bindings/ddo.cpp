// Script view of the DDO data object.
#include <cstdint>
#include <string>

#include "bindings/payload_text.h"
#include "bindings/registration.h"
#include "messages/DDO.h"

namespace py = pybind11;

namespace orvo {
namespace bindings {

namespace {

// Memory and length of a one-dimensional buffer argument.
struct FlatBuffer {
    // Start of the buffer's memory, used as it stands without a copy.
    const void* data;
    // Byte count, already checked to fit in 32 bits.
    unsigned length;
};

// Only one-dimensional buffers are accepted; the check runs before the payload is touched, so a
// rejected buffer leaves the DDO as it was.
FlatBuffer flatten(const py::buffer_info& info) {
    if (info.ndim != 1) {
        throw py::value_error("Expected 1-D buffer");
    }
    // Multiplied in 64 bits so that a large buffer cannot wrap around. An 8-byte item size times
    // 600,000,000 items gives 4,800,000,000, which is over UINT32_MAX and raises instead of
    // becoming a small length.
    auto length = static_cast<uint64_t>(info.itemsize) * static_cast<uint64_t>(info.size);
    if (length > UINT32_MAX) {
        throw py::value_error("Buffer larger than a payload can be");
    }
    return {info.ptr, static_cast<unsigned>(length)};
}

// A bytes object's length and memory are read directly, with no copy; the pointer is used only
// while the argument is alive inside the calling lambda.
unsigned bytesLength(const py::bytes& b) { return static_cast<unsigned>(PyBytes_GET_SIZE(b.ptr())); }
const char* bytesData(const py::bytes& b) { return PyBytes_AS_STRING(b.ptr()); }

// Shows the four header values as decimal numbers; the payload itself is never printed, only its
// size.
std::string ddoRepr(const DDO& d) {
    return "<pyorvoiot.DDO typeset=" + std::to_string(d.getTypeset()) + " origin=" + std::to_string(d.getOrigin()) +
           " timestamp=" + std::to_string(d.getTimestamp()) + " size=" + std::to_string(d.getPayloadSize()) + ">";
}

}  // namespace

// Each payload setter has two overloads, bytes first and buffer second. pybind11 tries overloads
// in the order they are registered, so a bytes argument takes the direct path even though bytes
// also supports the buffer protocol. Anything else that offers a buffer, such as a bytearray,
// memoryview or array, falls through to the buffer overload.
void registerDDO(py::module_& m) {
    py::class_<DDO>(m, "DDO",
                    "A data object: a 16-bit typeset (its kind; user typesets are below 0x8000) and a payload of "
                    "bytes. push() sends a copy to a node; pull() hands over one that arrived, with its origin "
                    "DIN and timestamp.")
        .def(py::init<>(), "An empty object of typeset 0.")
        .def(py::init<unsigned short>(), py::arg("typeset"), "An empty object of the given typeset (0-65535).")
        .def("clearPayload", &DDO::clearPayload, "Empties the payload.")
        .def("setTypeset", &DDO::setTypeset, "Sets the typeset (0-65535).")
        .def("getOrigin", &DDO::getOrigin, "The DIN of the node that sent the object (0 for one built here).")
        .def("getTypeset", &DDO::getTypeset, "The typeset.")
        .def("getTimestamp", &DDO::getTimestamp, "When the sender sent the object (ms), 0 for one built here.")
        .def("allocatePayload", &DDO::allocatePayload,
             "Makes the payload that many zero bytes long, for appendPayloadData() to fill; returns the size.")
        .def("getPayloadSize", &DDO::getPayloadSize, "The payload's length in bytes.")
        .def(
            "appendPayloadData",
            [](DDO& d, const py::bytes& data) { return d.appendPayloadData(bytesData(data), bytesLength(data)); },
            "Writes bytes into the payload allocatePayload() sized, after those written before: the number of bytes "
            "taken, fewer than given when the payload is full.")
        .def(
            "appendPayloadData",
            [](DDO& d, const py::buffer& data) {
                // The buffer is reduced to its pointer and byte length. item size times item count
                // is what reaches the payload, so a 3-item array of 4-byte integers adds 12 bytes.
                FlatBuffer flat = flatten(data.request());
                return d.appendPayloadData(flat.data, flat.length);
            },
            "The same from a one-dimensional buffer (bytearray, memoryview, array): item size times item count "
            "bytes. ValueError for a buffer of another dimension.")
        .def(
            "setPayload",
            [](DDO& d, const py::bytes& data) { return d.setPayload(bytesData(data), bytesLength(data)); },
            "Replaces the payload with a copy of the bytes; returns its length.")
        .def(
            "setPayload",
            [](DDO& d, const py::buffer& data) {
                // Same flattening as appendPayloadData, but the whole payload is replaced rather
                // than filled after the bytes already written.
                FlatBuffer flat = flatten(data.request());
                return d.setPayload(flat.data, flat.length);
            },
            "The same from a one-dimensional buffer. ValueError for a buffer of another dimension.")
        .def(
            "getPayloadAsBinary", [](const DDO& d) { return toBytes(payloadCopy(d)); },
            "The whole payload as bytes (empty for none).")
        .def(
            "payload_bytes", [](const DDO& d) { return toBytes(payloadCopy(d)); },
            "The whole payload as bytes, as getPayloadAsBinary().")
        .def(
            "payload_text", [](const DDO& d) { return payloadText(d); },
            "The payload decoded as UTF-8; UnicodeDecodeError when it is not.")
        .def(
            "payload_hex", [](const DDO& d, unsigned max_bytes) { return payloadHex(payloadCopy(d), max_bytes); },
            py::arg("max_bytes") = 0,
            "The payload as lowercase hexadecimal digits; with max_bytes smaller than the payload, only that many "
            "bytes followed by \"...\".")
        .def("__repr__", &ddoRepr);
}

}  // namespace bindings
}  // namespace orvo
