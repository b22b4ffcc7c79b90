// orvo_testhooks: test-only extension module (never shipped) that raises library events the
// way the engine does: from a plain C++ thread that never entered the interpreter, or from
// the calling script thread with or without the interpreter lock held; and formats the
// wrapper's version text from arbitrary pieces.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bindings/info_text.h"
#include "core/EventDispatch.h"

namespace py = pybind11;

namespace {

// Event code and its three values, as the engine raises them.
using RawEvent = std::tuple<int, unsigned long long, unsigned long long, unsigned long long>;

void dispatchAll(IOrvoApiEvent* handler, const std::vector<RawEvent>& events) {
    for (const RawEvent& e : events) {
        dispatchOrvoEvent(handler, std::get<0>(e), std::get<1>(e), std::get<2>(e), std::get<3>(e));
    }
}

}  // namespace

PYBIND11_MODULE(orvo_testhooks, m) {
    m.def("dispatch_from_thread", [](IOrvoApiEvent* handler, const std::vector<RawEvent>& events) {
        py::gil_scoped_release release;
        std::thread worker(dispatchAll, handler, std::cref(events));
        worker.join();
    });
    m.def("dispatch_here", &dispatchAll);
    // The wrapper's version text built from the given pieces instead of the library's.
    m.def("format_infos", [](const std::string& version, const std::string& build) {
        char buffer[256];
        return std::string(orvo::bindings::formatInfos(buffer, version.c_str(), build.c_str()));
    });
    m.def("dispatch_released", [](IOrvoApiEvent* handler, const std::vector<RawEvent>& events) {
        py::gil_scoped_release release;
        dispatchAll(handler, events);
    });
}
