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

// This is the common end of both send forms. Each caller passes memory it owns for the whole call:
// a string copy, a held buffer view or a gathered vector.
int sendBlock(OrvoWrapper& w, u64 din, const unsigned char* data, size_t length, unsigned timeout, unsigned retry) {
    // The facade takes the length as unsigned, so a longer block could not be described. It is
    // refused with 0, the same result as an unacknowledged block.
    if (length > std::numeric_limits<unsigned>::max()) {
        return 0;  // more than one block can carry
    }
    // The lock is released only here, after the length check, because the callers read their
    // script objects while still holding it.
    py::gil_scoped_release release;
    return w.facade().send(din, data, static_cast<unsigned>(length), timeout, retry);
}

int sendBytes(OrvoWrapper& w, u64 din, const py::bytes& data, unsigned timeout, unsigned retry) {
    // Copied into a std::string owned by this call while the interpreter lock is still held.
    std::string copy = data;
    return sendBlock(w, din, reinterpret_cast<const unsigned char*>(copy.data()), copy.size(), timeout, retry);
}

// A one-dimensional buffer is sent from its own memory when it is contiguous; a strided one
// (a slice with a step, or reversed) is gathered first, since its items are not one run of
// memory.
int sendBuffer(OrvoWrapper& w, u64 din, const py::buffer& data, unsigned timeout, unsigned retry) {
    // request() holds a view of the buffer until info is destroyed at return, so base stays valid
    // while sendBlock runs with the lock released.
    py::buffer_info info = data.request();
    if (info.ndim != 1) {
        throw py::value_error("Expected 1-D buffer");
    }
    // Items are sent as raw bytes: an array of three 4-byte items sends 12 bytes.
    size_t itemSize = static_cast<size_t>(info.itemsize);
    size_t count = static_cast<size_t>(info.shape[0]);
    const auto* base = static_cast<const unsigned char*>(info.ptr);
    // A stride equal to the item size means the items lie back to back from ptr.
    if (info.strides[0] == info.itemsize) {
        return sendBlock(w, din, base, itemSize * count, timeout, retry);
    }
    std::vector<unsigned char> gathered(itemSize * count);
    for (size_t i = 0; i < count; ++i) {
        // strides[0] may be negative, and the ssize_t product keeps the offset signed.
        // memoryview(b"abc")[::-1] gathers c, b, a, and b"abcdef"[::2] as a memoryview gathers a,
        // c, e.
        std::memcpy(gathered.data() + i * itemSize, base + static_cast<py::ssize_t>(i) * info.strides[0], itemSize);
    }
    return sendBlock(w, din, gathered.data(), gathered.size(), timeout, retry);
}

py::bytes receiveChunk(OrvoWrapper& w, u64 din) {
    std::vector<unsigned char> chunk;
    {
        // The engine fills chunk with the interpreter lock released. The bytes object is built
        // only after this scope ends and the lock is back.
        py::gil_scoped_release release;
        w.facade().receive(din, chunk);
    }
    return toBytes(chunk);
}

}  // namespace

// Released() drops the interpreter lock only around the call itself, after pybind11 has converted
// the arguments. use takes retry before timeout, while send takes timeout before retry, so
// positional calls differ between them. Of the two send overloads, the py::bytes one matches only
// bytes objects, so bytearray, memoryview and array values fall through to the buffer form.
void registerStreams(py::class_<OrvoWrapper>& c) {
    c.def(
         "use",
         [](OrvoWrapper& w, u64 din, unsigned rx_queue_size, unsigned retry, unsigned timeout) {
             return w.facade().use(din, rx_queue_size, retry, timeout);
         },
         py::arg("din"), py::arg("rx_queue_size") = 0, py::arg("retry") = 3, py::arg("timeout") = 1000, Released(),
         "Opens a stream to the node din (its number or full DIN) and waits up to timeout ms for the peer to take "
         "it, making up to retry attempts (0: practically unlimited). True once open. rx_queue_size bounds the "
         "bytes of the peer's blocks this side holds unread (0: option_set_rt_buffer_size). At most eight streams "
         "exist in a node at once. Not from an event method on an engine thread.")
        .def(
            "end", [](OrvoWrapper& w, u64 din) { return w.facade().end(din); }, py::arg("din"), Released(),
            "Closes the streams with the node din; the peer gets STREAM_CLOSE and drops blocks it has not read. "
            "Returns True.")
        .def("send", &sendBytes, py::arg("din"), py::arg("data"), py::arg("timeout") = 1000, py::arg("retry") = 3,
             "Sends one block over the open stream to din and waits up to timeout ms, retry + 1 times, for its "
             "acknowledgement: the block's length once acknowledged, 0 otherwise. A block the peer has no room for "
             "is dropped unacknowledged, and after a lost block the stream takes no further one: end() it, use() "
             "again and resend. Not from an event method on an engine thread.")
        .def("send", &sendBuffer, py::arg("din"), py::arg("data"), py::arg("timeout") = 1000, py::arg("retry") = 3,
             "The same from any one-dimensional buffer (sent from its own memory when contiguous). ValueError for "
             "a buffer of another dimension.")
        .def(
            "received", [](OrvoWrapper& w, u64 din) { return w.facade().received(din); }, py::arg("din"),
            Released(), "The length of the oldest unread block from din's stream, 0 when none waits.")
        .def("receive", &receiveChunk, py::arg("din"),
             "Takes the oldest unread block from din's stream: its bytes, empty when none waits. Read blocks in "
             "the STREAM_DATA event: a closed stream drops what was not read.");
}

// Every probe runs with the interpreter lock released. frisbeeICMP has no defaults, so timeout and
// retry must always be given. frisbeeDPERF pads each packet to 1048576 bytes (1 MiB) unless
// block_size says otherwise, and passes sender_trip_period on unchanged.
void registerProbes(py::class_<OrvoWrapper>& c) {
    c.def(
         "frisbeeDPERF",
         [](OrvoWrapper& w, u64 din, unsigned packets, unsigned block_size, unsigned sender_trip_period) {
             return w.facade().frisbeeDPERF(din, packets, block_size, sender_trip_period);
         },
         py::arg("din"), py::arg("packets") = 10, py::arg("block_size") = 1048576, py::arg("sender_trip_period") = 0,
         Released(),
         "Sends the node din a train of packets padded to block_size bytes, which it counts and reports back; "
         "frisbeeDperfCompleted then fires and getFrisbeeResultDPERF() holds the counts. In a network not formed, "
         "ping first so the clocks agree. sender_trip_period is not used. Returns ERROR_NONE.")
        .def(
            "getFrisbeeResultDPERF", [](OrvoWrapper& w) { return w.facade().getFrisbeeResultDPERF(); }, Released(),
            "The result of the last throughput probe.")
        .def(
            "frisbeeICMP",
            [](OrvoWrapper& w, u64 din, unsigned timeout, unsigned retry) {
                return w.facade().frisbeeICMP(din, timeout, retry);
            },
            py::arg("din"), py::arg("timeout"), py::arg("retry"), Released(),
            "Pings the node din: up to retry requests (at least one), each waited for up to timeout ms. ERROR_NONE "
            "once answered, ERROR_UNKNOWN when none was; timing the call gives the round trip. In a network not "
            "formed the first ping also waits for the clock exchange. Not from an event method on an engine "
            "thread.");
}

}  // namespace bindings
}  // namespace orvo
