// Script registration of OrvoWrapper. Every call that can take the engine lock or wait on
// the engine runs with the interpreter lock released, so that the engine threads can enter
// the interpreter to deliver events (and other script threads run) meanwhile; replacing the
// handler waits for a call of the old one under way on an engine thread. Script objects are
// built only once the interpreter lock is held again.
#include <pybind11/stl.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "agent/Agent.h"
#include "bindings/OrvoWrapper.h"
#include "bindings/interpreter_lock.h"
#include "bindings/interrupt_check.h"
#include "bindings/payload_text.h"
#include "bindings/registration.h"
#include "bindings/stream_methods.h"

namespace py = pybind11;

namespace orvo {
namespace bindings {

namespace {

using api::OrvoWrapper;
using Released = py::call_guard<py::gil_scoped_release>;
using u64 = unsigned long long;

std::atomic<bool> nodeStarted{false};

// The engine threads must be gone before the interpreter is torn down: one raising an event
// would otherwise enter a finalizing interpreter.
void stopNodeAtExit() {
    if (nodeStarted.load()) {
        py::gil_scoped_release release;
        Agent::instance()->terminate();
    }
}

std::unique_ptr<OrvoWrapper> makeWrapper(const std::optional<std::string>&, IOrvoApiEvent* eventHandler) {
    nodeStarted.store(true);
    return withoutInterpreterLock([eventHandler] { return std::make_unique<OrvoWrapper>(eventHandler); });
}

py::tuple pullToScript(OrvoWrapper& w, u64 din) {
    OrvoWrapper::Pulled pulled = withoutInterpreterLock([&] { return w.pull(din); });
    py::object ddo = pulled.ddo ? py::cast(std::move(pulled.ddo)) : py::none();
    return py::make_tuple(pulled.code, ddo);
}

py::tuple pullPayloadToScript(OrvoWrapper& w, u64 din) {
    OrvoWrapper::PulledPayload pulled = withoutInterpreterLock([&] { return w.pullPayload(din); });
    if (!pulled.typeset) {
        return py::make_tuple(pulled.code, py::none(), py::none());
    }
    return py::make_tuple(pulled.code, *pulled.typeset, toBytes(pulled.payload));
}

orvo_error_t pushCopy(OrvoWrapper& w, u64 din, const DDO& ddo) {
    // Copied while the interpreter lock still keeps other script threads off the object.
    DDO copy(ddo);
    return withoutInterpreterLock([&] { return w.facade().push(din, &copy); });
}

// The calls that wait for other nodes: a Ctrl-C in the script ends the wait.
std::vector<u64> getAllNodes(OrvoWrapper& w, u64 sid) {
    InterruptCheck check;
    Vector<u64> dins = withoutInterpreterLock([&] { return w.facade().getAllNodes(sid, std::ref(check)); });
    check.raiseIfInterrupted();
    return std::vector<u64>(dins.begin(), dins.end());
}

orvo_error_t locate(OrvoWrapper& w, u64 din, int timeout, int ttl) {
    InterruptCheck check;
    orvo_error_t code = withoutInterpreterLock([&] { return w.facade().locate(din, timeout, ttl, std::ref(check)); });
    check.raiseIfInterrupted();
    return code;
}

// The path figures of the last search's answer, or None when none has come.
py::object locateResult(OrvoWrapper& w) {
    locate_result_t result = withoutInterpreterLock([&] { return w.facade().getLocateResult(); });
    if (result.din == 0) {
        return py::none();
    }
    py::dict figures;
    figures["din"] = result.din;
    figures["via"] = result.via;
    figures["path_rate"] = result.path_rate;
    figures["path_delay"] = result.path_delay;
    figures["link_mask"] = result.link_mask;
    return std::move(figures);
}

void setHandler(OrvoWrapper& w, IOrvoApiEvent* event) {
    py::object script = event != nullptr ? py::cast(event) : py::none();
    withoutInterpreterLock([&] { w.setEventHandler(event); });
    w.keepHandler(std::move(script));
}

void registerLifecycle(py::class_<OrvoWrapper>& c) {
    c.def(py::init(&makeWrapper), py::arg("config") = py::none(), py::arg("eventHandler") = py::none(),
          py::keep_alive<1, 3>())
        .def("getActiveInterfaces", [](OrvoWrapper&) { return std::vector<std::string>(); })
        .def("listSystemInterfaces", [](OrvoWrapper&) { return std::vector<api::InterfaceInfo>(); })
        .def(
            "doInit", [](OrvoWrapper& w, u64 sid, u64 din) { return w.facade().doInit(sid, din); }, py::arg("sid"),
            py::arg("din"), Released())
        .def(
            "doPerform",
            [](OrvoWrapper& w, performs_mode_t mode) { return static_cast<orvo_error_t>(w.facade().doPerform(mode)); },
            py::arg("mode"), Released())
        .def("doEnd", [](OrvoWrapper& w) { return w.facade().doEnd(); }, Released())
        .def("doReset", [](OrvoWrapper& w) { return w.facade().doReset(); }, Released())
        .def("getVersion", [](OrvoWrapper& w) { return std::string(w.facade().getVersion()); })
        .def("getInfos", &OrvoWrapper::getInfos, Released())
        .def("errorToString", [](OrvoWrapper&, orvo_error_t code) { return std::string(OrvoAPI::errorToString(code)); })
        .def(
            "listAvailableDrivers", [](OrvoWrapper& w) { return std::string(w.facade().listAvailableDrivers()); },
            Released())
        .def(
            "enableDriver",
            [](OrvoWrapper& w, link_t link, const std::string& driver) {
                return w.facade().enableDriver(link, driver.c_str());
            },
            py::arg("link"), py::arg("driver"), Released())
        .def("setupNode", py::overload_cast<u64, u64, link_t, const std::string&>(&OrvoWrapper::setupNode),
             py::arg("sid"), py::arg("din"), py::arg("link"), py::arg("uri"), Released())
        .def("setupNode", py::overload_cast<const std::string&>(&OrvoWrapper::setupNode), py::arg("setupFilePath"),
             Released());
}

void registerNodeState(py::class_<OrvoWrapper>& c) {
    c.def("getStatus", [](OrvoWrapper& w) { return w.facade().getStatus(); }, Released())
        .def("status", &OrvoWrapper::status, py::arg("din"), Released())
        .def("fetch", &OrvoWrapper::fetch, py::arg("din"), py::arg("opts"), Released())
        .def("listNodes", [](OrvoWrapper& w) {
            Vector<node_network_info_t> nodes = withoutInterpreterLock([&] { return w.facade().listNodes(); });
            return std::vector<node_network_info_t>(nodes.begin(), nodes.end());
        })
        .def("getAllNodes", &getAllNodes, py::arg("sid"))
        .def(
            "doStatisticsReset", [](OrvoWrapper& w) { return w.facade().doStatisticsReset() == ERROR_NONE; },
            Released())
        .def(
            "getSystemStatistics", [](OrvoWrapper& w, syscode_t label) { return w.facade().getSystemStatistics(label); },
            py::arg("label"), Released())
        .def("getSyncedTimestamp", &OrvoWrapper::getSyncedTimestamp, Released())
        .def(
            "addNodeFeatures",
            [](OrvoWrapper& w, uint32_t features) { return w.addNodeFeatures(static_cast<feature_t>(features)); },
            py::arg("features"), Released())
        .def("getNodeFeatures", &OrvoWrapper::getNodeFeatures, Released())
        .def(
            "join",
            [](OrvoWrapper& w, u64 sid, link_t link, uint32_t timeout) { return w.facade().join(sid, link, timeout); },
            py::arg("sid") = 0, py::arg("link") = _LINK_NONE, py::arg("timeout") = 5000, Released())
        .def(
            "nodeHasFeature",
            [](OrvoWrapper& w, u64 din, uint32_t feature) {
                return w.facade().nodeHasFeature(din, static_cast<feature_t>(feature));
            },
            py::arg("din"), py::arg("feature"), Released())
        .def("setAcceptRequestsLevel", &OrvoWrapper::setAcceptRequestsLevel, py::arg("policy_level"), Released())
        .def("setDiscoveryState", &OrvoWrapper::setDiscoveryState, py::arg("mode"), Released())
        .def("setDDOPolicy", &OrvoWrapper::setDDOPolicy, py::arg("policy"), Released())
        .def("setOptions", &OrvoWrapper::setOptions, py::arg("option"), py::arg("val"), Released())
        .def("unbindNetwork", [](OrvoWrapper& w) { return w.facade().unbindNetwork(); }, Released());
}

void registerRemoteNodes(py::class_<OrvoWrapper>& c) {
    c.def("map", [](OrvoWrapper& w, u64 din) { return w.facade().map(din); }, py::arg("din"), Released())
        .def(
            "map",
            [](OrvoWrapper& w, u64 din, link_t link, const std::string& uri) {
                return w.facade().map(din, link, uri.c_str());
            },
            py::arg("din"), py::arg("link"), py::arg("uri"), Released())
        .def(
            "map",
            [](OrvoWrapper& w, u64 din, link_t link, const std::string& uri, const std::string& key) {
                return w.facade().map(din, link, uri.c_str(), key.c_str());
            },
            py::arg("din"), py::arg("link"), py::arg("uri"), py::arg("securityKey"), Released())
        .def("remove", [](OrvoWrapper& w, u64 din) { return w.facade().remove(din); }, py::arg("din"), Released())
        .def("locate", &locate, py::arg("din"), py::arg("timeout") = 1000, py::arg("ttl") = 10)
        .def("discovery", [](OrvoWrapper& w) { return w.discovery(_LINK_NONE); }, Released())
        .def(
            "discoveryLink", [](OrvoWrapper& w, link_t link) { return w.discovery(link); }, py::arg("link"),
            Released())
        .def("discoverySid", [](OrvoWrapper& w, u64 sid) { return w.discovery(sid); }, py::arg("sid"), Released())
        .def(
            "sendStatus", [](OrvoWrapper& w, u64 din) { return w.facade().sendStatus(din); }, py::arg("din"),
            Released());
}

void registerData(py::class_<OrvoWrapper>& c) {
    c.def(
         "availablesPull",
         [](OrvoWrapper& w, u64 din) {
             unsigned count = 0;
             orvo_error_t code = w.facade().availablesPull(din, count);
             return std::make_tuple(code, code == ERROR_NONE ? count : 0u);
         },
         py::arg("din"), Released())
        .def("pull", &pullToScript, py::arg("din"))
        .def("pullPayload", &pullPayloadToScript, py::arg("din"))
        .def("push", &pushCopy, py::arg("din"), py::arg("ddo"), py::keep_alive<1, 3>());
    registerStreams(c);
    c.def("listTypesets", &OrvoWrapper::listTypesets, Released());
    registerProbes(c);
    c.def("setEventHandler", &setHandler, py::arg("event"))
        .def(
            "ddoPayloadAsString", [](OrvoWrapper&, const DDO& ddo) { return payloadText(ddo); }, py::arg("ddo"))
        .def(
            "ddoPayloadAsCString", [](OrvoWrapper&, const DDO& ddo) { return payloadText(ddo, true); },
            py::arg("ddo"))
        .def(
            "ddoPayloadAsHex",
            [](OrvoWrapper&, const DDO& ddo, unsigned max_bytes) { return payloadHex(payloadCopy(ddo), max_bytes); },
            py::arg("ddo"), py::arg("max_bytes") = 0);
}

// Methods of this library beyond the node's standard set come last.
void registerExtras(py::class_<OrvoWrapper>& c) { c.def("getLocateResult", &locateResult); }

}  // namespace

void registerWrapper(py::module_& m) {
    py::class_<OrvoWrapper> wrapper(m, "OrvoWrapper");
    registerLifecycle(wrapper);
    registerNodeState(wrapper);
    registerRemoteNodes(wrapper);
    registerData(wrapper);
    registerPersistence(wrapper);
    registerExtras(wrapper);
    py::module_::import("atexit").attr("register")(py::cpp_function(&stopNodeAtExit));
}

}  // namespace bindings
}  // namespace orvo
