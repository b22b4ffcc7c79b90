// Script routing of the texts the library prints into Python's logging, under the logger
// "pyorvoiot". Texts come from the engine's threads, often while the engine lock is held: those
// are logged once the printing thread has let go of it, so the interpreter is never entered
// under the engine lock (a thread holding the interpreter lock may be waiting for the engine
// lock, and the two would wait for each other).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "agent/Agent.h"
#include "bindings/registration.h"
#include "runtime/Log.h"

namespace py = pybind11;

namespace orvo {
namespace bindings {

namespace {

constexpr int kInfo = 20;     // logging.INFO
constexpr int kWarning = 30;  // logging.WARNING

struct ScriptRoute {
    std::mutex lock;
    std::condition_variable idle;
    bool open = false;    // texts go to logging
    bool exiting = false; // the interpreter is ending: texts stay on the standard streams
    int calls = 0;        // texts being logged right now
    EngineLock* engine = nullptr;
};

// Never destroyed: an engine thread may print while static objects go at process exit.
ScriptRoute& scriptRoute() {
    static ScriptRoute* const route = new ScriptRoute;
    return *route;
}

// Counts a text being logged for as long as it lives; not entered once the route is shut.
class Delivery {
public:
    Delivery() {
        ScriptRoute& route = scriptRoute();
        std::lock_guard<std::mutex> guard(route.lock);
        entered_ = route.open;
        route.calls += entered_ ? 1 : 0;
    }
    ~Delivery() {
        if (!entered_) {
            return;
        }
        ScriptRoute& route = scriptRoute();
        std::lock_guard<std::mutex> guard(route.lock);
        if (--route.calls == 0) {
            route.idle.notify_all();
        }
    }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_ = false;
};

void logRecord(orvo_log_kind_t kind, const std::string& text) {
    Delivery delivery;
    if (!delivery.entered()) {
        writeOrvoLogDefault(kind, text.c_str());
        return;
    }
    py::gil_scoped_acquire gil;
    try {
        std::string message = text;
        if (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        py::object logger = py::module_::import("logging").attr("getLogger")("pyorvoiot");
        logger.attr("log")(kind == ORVO_LOG_ERROR ? kWarning : kInfo, message);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("pyorvoiot logging");
    }
}

// Only a thread holding the engine lock hands the text over: elsewhere (a driver writing what
// was handed over, say) work handed over would run at once, in the middle of that code.
void scriptSink(orvo_log_kind_t kind, const char* text) {
    EngineLock& engine = *scriptRoute().engine;
    if (!engine.heldByThisThread()) {
        logRecord(kind, text);
        return;
    }
    engine.runAfterRelease([kind, copy = std::string(text)] { logRecord(kind, copy); });
}

void routeToLogging(bool enable) {
    ScriptRoute& route = scriptRoute();
    {
        std::lock_guard<std::mutex> guard(route.lock);
        if (route.exiting) {
            return;
        }
        route.engine = &Agent::instance()->engineLock();
        route.open = enable;
    }
    setOrvoLogSink(enable ? orvo_log_sink_t(&scriptSink) : orvo_log_sink_t());
}

// At interpreter exit, after the node has stopped: texts go back to the standard streams, and
// texts already on their way into logging are waited for (briefly, so that exit never hangs).
void closeRouteAtExit() {
    ScriptRoute& route = scriptRoute();
    {
        std::lock_guard<std::mutex> guard(route.lock);
        route.exiting = true;
        route.open = false;
    }
    setOrvoLogSink(orvo_log_sink_t());
    py::gil_scoped_release release;
    std::unique_lock<std::mutex> guard(route.lock);
    route.idle.wait_for(guard, std::chrono::seconds(2), [&route] { return route.calls == 0; });
}

}  // namespace

void registerLogging(py::module_& m) {
    m.def("route_to_logging", &routeToLogging, py::arg("enable") = true,
          "With True (the default), the texts the library prints (channel diagnostics such as \"Opened channel "
          "...\" or \"Restored channel ...\", and its error reports) go to the logging logger \"pyorvoiot\" instead "
          "of standard output and standard error: diagnostics at INFO, errors at WARNING, one record per text "
          "without its final newline. Records are emitted on the thread that printed (often an engine thread), "
          "never while the engine holds its lock. With False, the texts go back to the standard streams. From "
          "interpreter exit on, texts always go to the standard streams.");
    // Registered before the wrapper's own exit hook, so that it runs after the node has stopped.
    py::module_::import("atexit").attr("register")(py::cpp_function(&closeRouteAtExit));
}

}  // namespace bindings
}  // namespace orvo
