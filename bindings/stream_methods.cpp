// The wrapper's streams and probes. Every call that waits on the engine or takes the engine
// lock runs with the interpreter lock released (see wrapper_methods.cpp); script objects are
// read before and built after.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bindings/payload_text.h"
#include "bindings/stream_methods.h"

namespace py = pybind11;

namespace orvo {
namespace bindings {

namespace {

using api::OrvoWrapper;
using Released = py::call_guard<py::gil_scoped_release>;
using u64 = unsigned long long;

int sendBlock(OrvoWrapper& w, u64 din, const unsigned char* data, size_t length, unsigned timeout, unsigned retry) {
    if (length > std::numeric_limits<unsigned>::max()) {
        return 0;  // more than one block can carry
    }
    py::gil_scoped_release release;
    return w.facade().send(din, data, static_cast<unsigned>(length), timeout, retry);
}

int sendBytes(OrvoWrapper& w, u64 din, const py::bytes& data, unsigned timeout, unsigned retry) {
    std::string copy = data;
    return sendBlock(w, din, reinterpret_cast<const unsigned char*>(copy.data()), copy.size(), timeout, retry);
}

// A one-dimensional buffer is sent from its own memory when it is contiguous; a strided one
// (a slice with a step, or reversed) is gathered first, since its items are not one run of
// memory.
int sendBuffer(OrvoWrapper& w, u64 din, const py::buffer& data, unsigned timeout, unsigned retry) {
    py::buffer_info info = data.request();
    if (info.ndim != 1) {
        throw py::value_error("Expected 1-D buffer");
    }
    size_t itemSize = static_cast<size_t>(info.itemsize);
    size_t count = static_cast<size_t>(info.shape[0]);
    const auto* base = static_cast<const unsigned char*>(info.ptr);
    if (info.strides[0] == info.itemsize) {
        return sendBlock(w, din, base, itemSize * count, timeout, retry);
    }
    std::vector<unsigned char> gathered(itemSize * count);
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(gathered.data() + i * itemSize, base + static_cast<py::ssize_t>(i) * info.strides[0], itemSize);
    }
    return sendBlock(w, din, gathered.data(), gathered.size(), timeout, retry);
}

py::bytes receiveChunk(OrvoWrapper& w, u64 din) {
    std::vector<unsigned char> chunk;
    {
        py::gil_scoped_release release;
        w.facade().receive(din, chunk);
    }
    return toBytes(chunk);
}

}  // namespace

void registerStreams(py::class_<OrvoWrapper>& c) {
    c.def(
         "use",
         [](OrvoWrapper& w, u64 din, unsigned rx_queue_size, unsigned retry, unsigned timeout) {
             return w.facade().use(din, rx_queue_size, retry, timeout);
         },
         py::arg("din"), py::arg("rx_queue_size") = 0, py::arg("retry") = 3, py::arg("timeout") = 1000, Released())
        .def("end", [](OrvoWrapper& w, u64 din) { return w.facade().end(din); }, py::arg("din"), Released())
        .def("send", &sendBytes, py::arg("din"), py::arg("data"), py::arg("timeout") = 1000, py::arg("retry") = 3)
        .def("send", &sendBuffer, py::arg("din"), py::arg("data"), py::arg("timeout") = 1000, py::arg("retry") = 3)
        .def(
            "received", [](OrvoWrapper& w, u64 din) { return w.facade().received(din); }, py::arg("din"),
            Released())
        .def("receive", &receiveChunk, py::arg("din"));
}

void registerProbes(py::class_<OrvoWrapper>& c) {
    c.def(
         "frisbeeDPERF",
         [](OrvoWrapper& w, u64 din, unsigned packets, unsigned block_size, unsigned sender_trip_period) {
             return w.facade().frisbeeDPERF(din, packets, block_size, sender_trip_period);
         },
         py::arg("din"), py::arg("packets") = 10, py::arg("block_size") = 1048576, py::arg("sender_trip_period") = 0,
         Released())
        .def(
            "getFrisbeeResultDPERF", [](OrvoWrapper& w) { return w.facade().getFrisbeeResultDPERF(); }, Released())
        .def(
            "frisbeeICMP",
            [](OrvoWrapper& w, u64 din, unsigned timeout, unsigned retry) {
                return w.facade().frisbeeICMP(din, timeout, retry);
            },
            py::arg("din"), py::arg("timeout"), py::arg("retry"), Released());
}

}  // namespace bindings
}  // namespace orvo
