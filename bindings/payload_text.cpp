/*
 * Converts a DDO's payload into the forms scripts receive. payloadCopy reads every payload byte
 * once into a vector, and payloadHex, toBytes and payloadText all work from such a copy. The text
 * forms decode through toStrictUtf8, which leaves bytes that are not valid UTF-8 to the
 * interpreter's UnicodeDecodeError.
 */
#include "bindings/payload_text.h"

#include "messages/DDO.h"

namespace py = pybind11;

namespace orvo {
namespace bindings {

std::vector<unsigned char> payloadCopy(const DDO& ddo) {
    std::vector<unsigned char> bytes(ddo.getPayloadSize(), 0);
    if (!bytes.empty()) {
        ddo.getPayloadAsBinary(bytes.data(), 0, ddo.getPayloadSize());
    }
    return bytes;
}

std::string payloadHex(const std::vector<unsigned char>& bytes, unsigned max_bytes) {
    static const char digits[] = "0123456789abcdef";
    size_t n = bytes.size();
    // max_bytes 0 means no limit, and a limit equal to the size cuts nothing: for bytes ab 01 ff,
    // max_bytes 2 gives "ab01..." and 3 gives "ab01ff".
    bool cut = max_bytes != 0 && max_bytes < n;
    if (cut) {
        n = max_bytes;
    }
    std::string text;
    text.reserve(n * 2 + 3);
    for (size_t i = 0; i < n; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    if (cut) {
        text += "...";
    }
    return text;
}

py::bytes toBytes(const std::vector<unsigned char>& bytes) {
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::str toStrictUtf8(const char* data, size_t size) {
    PyObject* text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

py::str payloadText(const DDO& ddo, bool withTerminator) {
    std::vector<unsigned char> bytes = payloadCopy(ddo);
    if (withTerminator) {
        // The NUL decodes to one U+0000 character, so payload "hi" becomes a three-character
        // string.
        bytes.push_back(0);
    }
    return toStrictUtf8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace bindings
}  // namespace orvo
