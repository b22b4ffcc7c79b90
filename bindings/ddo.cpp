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
    const void* data;
    unsigned length;
};

FlatBuffer flatten(const py::buffer_info& info) {
    if (info.ndim != 1) {
        throw py::value_error("Expected 1-D buffer");
    }
    auto length = static_cast<uint64_t>(info.itemsize) * static_cast<uint64_t>(info.size);
    if (length > UINT32_MAX) {
        throw py::value_error("Buffer larger than a payload can be");
    }
    return {info.ptr, static_cast<unsigned>(length)};
}

unsigned bytesLength(const py::bytes& b) { return static_cast<unsigned>(PyBytes_GET_SIZE(b.ptr())); }
const char* bytesData(const py::bytes& b) { return PyBytes_AS_STRING(b.ptr()); }

std::string ddoRepr(const DDO& d) {
    return "<pyorvoiot.DDO typeset=" + std::to_string(d.getTypeset()) + " origin=" + std::to_string(d.getOrigin()) +
           " timestamp=" + std::to_string(d.getTimestamp()) + " size=" + std::to_string(d.getPayloadSize()) + ">";
}

}  // namespace

void registerDDO(py::module_& m) {
    py::class_<DDO>(m, "DDO")
        .def(py::init<>())
        .def(py::init<unsigned short>(), py::arg("typeset"))
        .def("clearPayload", &DDO::clearPayload)
        .def("setTypeset", &DDO::setTypeset)
        .def("getOrigin", &DDO::getOrigin)
        .def("getTypeset", &DDO::getTypeset)
        .def("getTimestamp", &DDO::getTimestamp)
        .def("allocatePayload", &DDO::allocatePayload)
        .def("getPayloadSize", &DDO::getPayloadSize)
        .def("appendPayloadData",
             [](DDO& d, const py::bytes& data) { return d.appendPayloadData(bytesData(data), bytesLength(data)); })
        .def("appendPayloadData",
             [](DDO& d, const py::buffer& data) {
                 FlatBuffer flat = flatten(data.request());
                 return d.appendPayloadData(flat.data, flat.length);
             })
        .def("setPayload", [](DDO& d, const py::bytes& data) { return d.setPayload(bytesData(data), bytesLength(data)); })
        .def("setPayload",
             [](DDO& d, const py::buffer& data) {
                 FlatBuffer flat = flatten(data.request());
                 return d.setPayload(flat.data, flat.length);
             })
        .def("getPayloadAsBinary", [](const DDO& d) { return toBytes(payloadCopy(d)); })
        .def("payload_bytes", [](const DDO& d) { return toBytes(payloadCopy(d)); })
        .def("payload_text", [](const DDO& d) { return payloadText(d); })
        .def(
            "payload_hex", [](const DDO& d, unsigned max_bytes) { return payloadHex(payloadCopy(d), max_bytes); },
            py::arg("max_bytes") = 0)
        .def("__repr__", &ddoRepr);
}

}  // namespace bindings
}  // namespace orvo
