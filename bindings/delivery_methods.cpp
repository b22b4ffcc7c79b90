// Script registration of the wrapper's delivery-failure report and statistics. The script's
// callable is called from whichever thread gives an object up (often an engine thread), with
// the interpreter lock taken there and never under the engine lock; what it raises is printed
// and goes no further.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/OrvoWrapper.h"
#include "bindings/interpreter_lock.h"
#include "bindings/registration.h"
#include "messages/DDO.h"

namespace py = pybind11;

namespace orvo {
namespace bindings {

namespace {

using api::OrvoWrapper;

bool interpreterGoing() { return !Py_IsInitialized() || _Py_IsFinalizing(); }

// The script's callable, held by the engine's handler. Its reference is dropped with the
// interpreter lock held, on whichever thread lets go of it last; an interpreter already on its
// way out is left alone.
class ScriptCallable {
public:
    explicit ScriptCallable(py::object callable) : callable_(std::move(callable)) {}
    ~ScriptCallable() {
        if (interpreterGoing()) {
            callable_.release();
            return;
        }
        py::gil_scoped_acquire gil;
        callable_ = py::object();
    }
    ScriptCallable(const ScriptCallable&) = delete;
    ScriptCallable& operator=(const ScriptCallable&) = delete;

    void call(unsigned long long din, const DDO& ddo, delivery_failure_t reason) {
        if (interpreterGoing()) {
            return;
        }
        py::gil_scoped_acquire gil;
        try {
            callable_(din, py::cast(std::make_unique<DDO>(ddo)), reasonName(reason));
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("OrvoWrapper delivery failure handler");
        }
    }

    static const char* reasonName(delivery_failure_t reason) {
        switch (reason) {
            case DELIVERY_RETRIES_EXHAUSTED:
                return "retries_exhausted";
            case DELIVERY_NODE_REMOVED:
                return "node_removed";
            case DELIVERY_ENGINE_STOPPED:
                return "engine_stopped";
            case DELIVERY_CONNECTION_LOST:
                return "connection_lost";
            case DELIVERY_NETWORK_LEFT:
                return "network_left";
        }
        return "unknown";
    }

private:
    py::object callable_;
};

void setDeliveryFailureHandler(OrvoWrapper& w, const py::object& callable) {
    delivery_failure_handler_t handler;
    if (!callable.is_none()) {
        if (!PyCallable_Check(callable.ptr())) {
            throw py::type_error("setDeliveryFailureHandler() takes a callable or None");
        }
        auto script = std::make_shared<ScriptCallable>(callable);
        handler = [script](unsigned long long din, const DDO& ddo, delivery_failure_t reason) {
            script->call(din, ddo, reason);
        };
    }
    withoutInterpreterLock([&] { w.setDeliveryFailureHandler(std::move(handler)); });
}

py::dict deliveryStatistics(OrvoWrapper& w) {
    delivery_statistics_t s = withoutInterpreterLock([&] { return w.facade().getDeliveryStatistics(); });
    py::dict counts;
    counts["sent"] = s.sent;
    counts["given_up"] = s.given_up;
    counts["retries_exhausted"] = s.retries_exhausted;
    counts["node_removed"] = s.node_removed;
    counts["engine_stopped"] = s.engine_stopped;
    counts["connection_lost"] = s.connection_lost;
    counts["network_left"] = s.network_left;
    return counts;
}

}  // namespace

void registerDeliveryFailures(py::class_<OrvoWrapper>& c) {
    c.def("setDeliveryFailureHandler", &setDeliveryFailureHandler, py::arg("handler"),
          "Calls handler(din, ddo, reason) once for every data object this node pushed and then gave up: din is "
          "the destination, ddo a copy of the object (its typeset, timestamp and payload tell which one it was), "
          "reason one of \"retries_exhausted\", \"node_removed\", \"engine_stopped\", \"connection_lost\", "
          "\"network_left\". It runs on the thread that gave the object up, often an engine thread; what it raises "
          "is printed and ignored. None takes the handler out.")
        .def("getDeliveryStatistics", &deliveryStatistics,
             "Counts of the objects this node pushed, since the process started: a dict with sent (handed to a "
             "connection, or delivered to this node itself), given_up (all reasons) and one count per reason "
             "(retries_exhausted, node_removed, engine_stopped, connection_lost, network_left).");
}

}  // namespace bindings
}  // namespace orvo
