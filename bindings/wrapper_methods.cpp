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

// Set when any wrapper is created and never cleared in this code. The exit hook therefore stops
// the node whenever a wrapper was ever made, even after doEnd or after that wrapper was deleted.
std::atomic<bool> nodeStarted{false};

// The engine threads must be gone before the interpreter is torn down: one raising an event
// would otherwise enter a finalizing interpreter.
void stopNodeAtExit() {
    // When no wrapper was ever created, the exit hook does not touch Agent::instance() at all.
    if (nodeStarted.load()) {
        // The lock is released so that an engine thread waiting for it to raise an event is not
        // held up behind this call while terminate stops the engine.
        py::gil_scoped_release release;
        Agent::instance()->terminate();
    }
}

// The config argument is ignored. nodeStarted is set before construction begins, so the exit hook
// also runs if building the wrapper throws part way. The wrapper itself is built with the
// interpreter lock released, like the other engine calls.
std::unique_ptr<OrvoWrapper> makeWrapper(const std::optional<std::string>&, IOrvoApiEvent* eventHandler) {
    nodeStarted.store(true);
    return withoutInterpreterLock([eventHandler] { return std::make_unique<OrvoWrapper>(eventHandler); });
}

py::tuple pullToScript(OrvoWrapper& w, u64 din) {
    // The pull runs without the interpreter lock. The DDO becomes a script object only after the
    // lock is back, and moving the owning pointer hands the object to the script.
    OrvoWrapper::Pulled pulled = withoutInterpreterLock([&] { return w.pull(din); });
    py::object ddo = pulled.ddo ? py::cast(std::move(pulled.ddo)) : py::none();
    return py::make_tuple(pulled.code, ddo);
}

// The pull and the copy of its payload both happen with the lock released; only the tuple is built
// with it held.
py::tuple pullPayloadToScript(OrvoWrapper& w, u64 din) {
    OrvoWrapper::PulledPayload pulled = withoutInterpreterLock([&] { return w.pullPayload(din); });
    // Without a typeset nothing was pulled. Returning (code, None, None) keeps the tuple at three
    // items, so scripts can unpack it the same way in either case.
    if (!pulled.typeset) {
        return py::make_tuple(pulled.code, py::none(), py::none());
    }
    // toBytes copies the payload into the bytes object, and the vector is freed when this function
    // returns.
    return py::make_tuple(pulled.code, *pulled.typeset, toBytes(pulled.payload));
}

orvo_error_t pushCopy(OrvoWrapper& w, u64 din, const DDO& ddo) {
    // Copied while the interpreter lock still keeps other script threads off the object.
    DDO copy(ddo);
    // push receives the address of the local copy, which lives until this function returns.
    return withoutInterpreterLock([&] { return w.facade().push(din, &copy); });
}

// The calls that wait for other nodes: a Ctrl-C in the script ends the wait.
std::vector<u64> getAllNodes(OrvoWrapper& w, u64 sid) {
    // check is passed by reference, so the object the facade consults during the wait is the same
    // one asked afterwards whether Ctrl-C ended it.
    InterruptCheck check;
    Vector<u64> dins = withoutInterpreterLock([&] { return w.facade().getAllNodes(sid, std::ref(check)); });
    // Raised only now, once the lock is held again, because raising a script exception needs the
    // interpreter lock.
    check.raiseIfInterrupted();
    // Copied into a std::vector so that pybind11/stl.h can return it as a list of integers.
    return std::vector<u64>(dins.begin(), dins.end());
}

// timeout and ttl are plain ints handed on unchanged, and the wait uses the same interrupt pattern
// as getAllNodes.
orvo_error_t locate(OrvoWrapper& w, u64 din, int timeout, int ttl) {
    InterruptCheck check;
    // When the wait was interrupted, KeyboardInterrupt takes the place of the code. Otherwise the
    // code is returned as the facade gave it.
    orvo_error_t code = withoutInterpreterLock([&] { return w.facade().locate(din, timeout, ttl, std::ref(check)); });
    check.raiseIfInterrupted();
    return code;
}

// The path figures of the last search's answer, or None when none has come.
py::object locateResult(OrvoWrapper& w) {
    locate_result_t result = withoutInterpreterLock([&] { return w.facade().getLocateResult(); });
    // A din of 0 is taken to mean no answer has filled the result yet.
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

// The record the node last reported, or None for a node not known.
py::object nodeStatus(OrvoWrapper& w, u64 din) {
    // The optional is filled only for a known node. The record is turned into a script object
    // after the lock is back.
    std::optional<node_info_t> status = withoutInterpreterLock([&] { return w.nodeStatus(din); });
    return status ? py::cast(*status) : py::none();
}

// Passing None yields a null event, which clears both the node's handler and the kept reference.
void setHandler(OrvoWrapper& w, IOrvoApiEvent* event) {
    // The script object is looked up while the lock is still held. For a handler instance created
    // by a script, this gives the existing object rather than a new one.
    py::object script = event != nullptr ? py::cast(event) : py::none();
    // With the lock held here, an engine thread inside the old handler could not finish, and
    // setEventHandler would wait for ever.
    withoutInterpreterLock([&] { w.setEventHandler(event); });
    // The kept reference is replaced only after the swap has returned. The old handler's script
    // object therefore stays alive for as long as the node may still call it.
    w.keepHandler(std::move(script));
}

// The interface listings return fixed empty lists. doPerform's integer result is cast to
// orvo_error_t so scripts see an enumeration member. The two setupNode overloads are told apart
// through overload_cast, by their argument types.
void registerLifecycle(py::class_<OrvoWrapper>& c) {
    // keep_alive<1, 3> ties argument 3 (eventHandler; 1 is the new wrapper, 2 is config) to the
    // wrapper's lifetime, because the wrapper itself receives only a raw pointer.
    c.def(py::init(&makeWrapper), py::arg("config") = py::none(), py::arg("eventHandler") = py::none(),
          py::keep_alive<1, 3>(),
          "Creates the wrapper of the process's one node. eventHandler, an IOrvoApiEvent subclass instance, "
          "receives the node's events and is kept alive as long as the wrapper; config is accepted and not used. "
          "A second wrapper drives the same node and takes its events over.")
        .def(
            "getActiveInterfaces", [](OrvoWrapper&) { return std::vector<std::string>(); },
            "Always an empty list: the host's interfaces are not listed.")
        .def(
            "listSystemInterfaces", [](OrvoWrapper&) { return std::vector<api::InterfaceInfo>(); },
            "Always an empty list: the host's interfaces are not listed.")
        .def(
            "doInit", [](OrvoWrapper& w, u64 sid, u64 din) { return w.facade().doInit(sid, din); }, py::arg("sid"),
            py::arg("din"), Released(),
            "Gives the node its identity: sid and din are the numbers of its network and of the node (the user "
            "parts, the top 16 bits of the 64-bit identifiers; the low 48 are filled when a network is formed). "
            "Returns ERROR_NONE, or ERROR_CORE_ALREADY_INITIALIZED when the node has an identity already (doReset "
            "first).")
        .def(
            "doPerform",
            [](OrvoWrapper& w, performs_mode_t mode) { return static_cast<orvo_error_t>(w.facade().doPerform(mode)); },
            py::arg("mode"), Released(),
            "Runs the engine. PERFORM_CORE_THREAD starts its two threads and returns at once: ERROR_NONE, or "
            "ERROR_THREADS_ALREADY_STARTED. PERFORM_CORE_NO_THREAD runs one engine step on this thread (accept "
            "connections, time-outs, read the channels, send one queued message), raising that step's events "
            "inside the call; call it repeatedly from the script's loop. The interpreter lock is released meanwhile.")
        .def(
            "doEnd", [](OrvoWrapper& w) { return w.facade().doEnd(); }, Released(),
            "Stops the node: ends the engine threads, closes the drivers and forgets the remote nodes. There is one "
            "node per process, so this stops it for every wrapper (deleting any wrapper does the same). Returns "
            "ERROR_NONE.")
        .def(
            "doReset", [](OrvoWrapper& w) { return w.facade().doReset(); }, Released(),
            "Halts the engine and returns the node to its state after construction (identity, drivers, nodes, "
            "options and statistics cleared), so doInit can be called again. Returns ERROR_NONE.")
        .def(
            "getVersion", [](OrvoWrapper& w) { return std::string(w.facade().getVersion()); },
            "The library's version, \"0.22.0\" (also pyorvoiot.__version__).")
        .def("getInfos", &OrvoWrapper::getInfos, Released(),
             "\"Version: <version> | Build: <build>\", at most 255 characters; the build text has a line each for "
             "the compiler, the standard library, the system and the available drivers.")
        .def(
            "errorToString",
            [](OrvoWrapper&, orvo_error_t code) { return std::string(OrvoAPI::errorToString(code)); },
            "The message of a result code, for example \"Unknown DIN\" for ERROR_DIN_UNKNOWN (\"Unrecognized error "
            "code\" for a value without a member).")
        .def(
            "listAvailableDrivers", [](OrvoWrapper& w) { return std::string(w.facade().listAvailableDrivers()); },
            Released(), "The kinds of link driver this build offers, as text.")
        .def(
            "enableDriver",
            [](OrvoWrapper& w, link_t link, const std::string& driver) {
                // driver was converted from the script's str before the lock was released, and its
                // c_str() stays valid for the whole call.
                return w.facade().enableDriver(link, driver.c_str());
            },
            py::arg("link"), py::arg("driver"), Released(),
            "Adds a link driver: link is its kind (_LINK_INET4 is the one with a driver), driver its address text "
            "(for _LINK_INET4 \"HOST:PORT\", where the node listens for connections; port 0 takes any free one). "
            "Returns ERROR_NONE, or ERROR_UNKNOWN when the driver cannot be created or bound.")
        .def("setupNode", py::overload_cast<u64, u64, link_t, const std::string&>(&OrvoWrapper::setupNode),
             py::arg("sid"), py::arg("din"), py::arg("link"), py::arg("uri"), Released(),
             "Sets the node up in one call: doInit(sid, din), then enableDriver(link, uri). Returns the first code "
             "that is not ERROR_NONE, or ERROR_NONE.")
        .def("setupNode", py::overload_cast<const std::string&>(&OrvoWrapper::setupNode), py::arg("setupFilePath"),
             Released(),
             "Sets the node up from a JSON file {\"sid\": 1, \"din\": 2, \"drivers\": [{\"link\": 2, \"uri\": "
             "\"127.0.0.1:47802\"}]}: doInit, then enableDriver for each driver in order. Returns ERROR_UNKNOWN when "
             "the file cannot be read or is not JSON, ERROR_INVALID_DME when it is not of that shape, otherwise the "
             "first failing code of doInit or enableDriver, or ERROR_NONE. RuntimeError for a driver whose "
             "\"link\" is not a number or whose \"uri\" is not text.");
}

// listNodes and getAllNodes carry no Released() guard because they release the lock themselves
// around the engine call and build their results after. addNodeFeatures and nodeHasFeature take
// plain integers and cast them to feature_t.
void registerNodeState(py::class_<OrvoWrapper>& c) {
    c.def(
         "getStatus", [](OrvoWrapper& w) { return w.facade().getStatus(); }, Released(),
         "A copy of this node's status record (policies, discovery state, clock offset); getSid() and getDin() "
         "give its identifiers.")
        .def("status", &OrvoWrapper::status, py::arg("din"), Released(),
             "Whether the node din (in full: a short DIN is not completed) is known: ERROR_NONE or "
             "ERROR_DIN_UNKNOWN. getNodeStatus(din) gives the status record it last reported.")
        .def("fetch", &OrvoWrapper::fetch, py::arg("din"), py::arg("opts"), Released(),
             "Asks the node din for its status and returns at once what status(din) returns. The answer arrives "
             "later as nodeStateReceived(din); getNodeStatus(din) then holds it. opts is not used.")
        .def("listNodes", [](OrvoWrapper& w) {
            // The lock is released only for the engine call. The copy into std::vector and its
            // conversion to a list of opaque entries happen with the lock held.
            Vector<node_network_info_t> nodes = withoutInterpreterLock([&] { return w.facade().listNodes(); });
            return std::vector<node_network_info_t>(nodes.begin(), nodes.end());
        }, "The remote nodes this node knows (mapped, connected or found), as opaque entries.")
        .def("getAllNodes", &getAllNodes, py::arg("sid"),
             "Asks the network whose number (user part) is sid for all its nodes, through every known node and on "
             "from there (5 hops), and waits until no new answer came for the fetch time-out "
             "(option_set_fetch_timeout, 1000 ms): the DINs that answered, in order of first answer. Blocks with "
             "the interpreter lock released; Ctrl-C ends the wait with KeyboardInterrupt. Must not be called from "
             "an event method running on an engine thread.")
        .def(
            "doStatisticsReset", [](OrvoWrapper& w) { return w.facade().doStatisticsReset() == ERROR_NONE; },
            Released(), "Sets the statistics counters back to zero. Returns True.")
        .def(
            "getSystemStatistics", [](OrvoWrapper& w, syscode_t label) { return w.facade().getSystemStatistics(label); },
            py::arg("label"), Released(),
            "The value of a statistics counter, for example _cor_tx_buffer_count (user objects waiting to be "
            "sent) or _cor_dme_received (messages received).")
        .def("getSyncedTimestamp", &OrvoWrapper::getSyncedTimestamp, Released(),
             "This node's clock (ms since the epoch) plus its offset to the network time.")
        .def(
            "addNodeFeatures",
            [](OrvoWrapper& w, uint32_t features) { return w.addNodeFeatures(static_cast<feature_t>(features)); },
            py::arg("features"), Released(),
            "Announces a feature (1 or 2) of this node to its peers. Returns ERROR_NONE.")
        .def("getNodeFeatures", &OrvoWrapper::getNodeFeatures, Released(), "The features this node announces.")
        .def(
            "join",
            [](OrvoWrapper& w, u64 sid, link_t link, uint32_t timeout) { return w.facade().join(sid, link, timeout); },
            py::arg("sid") = 0, py::arg("link") = _LINK_NONE, py::arg("timeout") = 5000, Released(),
            "Asks to join a network: broadcasts a join request for network sid (0: any) on link (_LINK_NONE: every "
            "link) and returns at once: ERROR_NONE, or ERROR_DISCOVERY_DISABLED when the discovery state does not "
            "send. A master that takes the node up raises nodeConnectedToNetwork(sid, din) here, with the node's "
            "new identifiers; send again when none came within 10 s. timeout is not used.")
        .def(
            "nodeHasFeature",
            [](OrvoWrapper& w, u64 din, uint32_t feature) {
                // The feature arrives as a plain uint32_t and is cast to feature_t, so any integer
                // is passed on as it is, just as in addNodeFeatures.
                return w.facade().nodeHasFeature(din, static_cast<feature_t>(feature));
            },
            py::arg("din"), py::arg("feature"), Released(),
            "Whether the known node din (in full) announced the feature.")
        .def("setAcceptRequestsLevel", &OrvoWrapper::setAcceptRequestsLevel, py::arg("policy_level"), Released(),
             "Which nodes' requests this node accepts: bit 1 nodes it maps, 2 nodes of its network, 4 routed "
             "requests (locate, getAllNodes' answers, data passed on by other nodes); trust_all accepts any node. "
             "A node accepts data and answers only the nodes this level lets in.")
        .def("setDiscoveryState", &OrvoWrapper::setDiscoveryState, py::arg("mode"), Released(),
             "Whether the node sends discovery and join requests and whether it answers them; a master needs "
             "discovery_full or discovery_receiver_only.")
        .def("setDDOPolicy", &OrvoWrapper::setDDOPolicy, py::arg("policy"), Released(),
             "What the engine does with a data object it could not send (for instance while the clocks of the two "
             "nodes do not agree yet): drop it (the default), or send it again. Returns ERROR_NONE.")
        .def("setOptions", &OrvoWrapper::setOptions, py::arg("option"), py::arg("val"), Released(),
             "Sets an option; values beyond its range are clamped. The budgets (bytes, 1024 by default): "
             "option_set_ddo_tx_buffer_size for objects waiting to be sent (each counts its payload plus 76; push "
             "refuses beyond it with ERROR_TX_QUEUE_FULL), option_set_ddo_rx_buffer_size for received objects not "
             "yet pulled (beyond it the node takes up no new connection), option_set_rt_buffer_size for stream "
             "blocks not yet read. Returns ERROR_NONE, or ERROR_UNKNOWN for an unknown option.")
        .def(
            "unbindNetwork", [](OrvoWrapper& w) { return w.facade().unbindNetwork(); }, Released(),
            "Leaves the network: the node keeps only the user parts of its SID and DIN, closes its connections and "
            "drops the data held for and from other nodes; it can join again. Returns ERROR_NONE.");
}

// The three map overloads differ in argument count, so pybind11 picks one by how many arguments
// are given. discovery, discoveryLink and discoverySid reach different C++ discovery overloads
// through the static types link_t and u64.
void registerRemoteNodes(py::class_<OrvoWrapper>& c) {
    c.def(
         "map", [](OrvoWrapper& w, u64 din) { return w.facade().map(din); }, py::arg("din"), Released(),
         "Registers the node din (its number, or the full DIN) without an address. Returns ERROR_NONE, or "
         "ERROR_DIN_ALREADY_EXIST.")
        .def(
            "map",
            [](OrvoWrapper& w, u64 din, link_t link, const std::string& uri) {
                return w.facade().map(din, link, uri.c_str());
            },
            py::arg("din"), py::arg("link"), py::arg("uri"), Released(),
            "Maps the node din (its number, or the full DIN) at a link address: link kind and address text "
            "(\"HOST:PORT\" for _LINK_INET4). The node connects when it first sends there. A mapped node's "
            "requests and data are accepted (trust_mapped_only and up). Mapping a known node adds the address. "
            "Returns ERROR_NONE, or ERROR_CANNOT_MAP_NODE for an address the link cannot use.")
        .def(
            "map",
            [](OrvoWrapper& w, u64 din, link_t link, const std::string& uri, const std::string& key) {
                return w.facade().map(din, link, uri.c_str(), key.c_str());
            },
            py::arg("din"), py::arg("link"), py::arg("uri"), py::arg("securityKey"), Released(),
            "As map(din, link, uri); securityKey is not used.")
        .def(
            "remove", [](OrvoWrapper& w, u64 din) { return w.facade().remove(din); }, py::arg("din"), Released(),
            "Forgets the node din (its number is completed against the known nodes). ERROR_NONE or "
            "ERROR_DIN_UNKNOWN.")
        .def("locate", &locate, py::arg("din"), py::arg("timeout") = 1000, py::arg("ttl") = 10,
             "Searches the network for the node din: the request goes to every known node and on, at most ttl hops; "
             "waits up to timeout passes of about 1 ms. ERROR_NONE when the node is found (or known already; "
             "getLocateResult() tells the path of a found one), ERROR_DIN_UNKNOWN otherwise, at once when this node "
             "does not trust routed requests (setAcceptRequestsLevel, bit 4). Blocks with the interpreter lock "
             "released; Ctrl-C ends the wait with KeyboardInterrupt. Not from an event method on an engine thread.")
        .def(
            "discovery", [](OrvoWrapper& w) { return w.discovery(_LINK_NONE); }, Released(),
            "Broadcasts a discovery request on every link; nodes that answer raise networkDiscovered. ERROR_NONE, "
            "or ERROR_DISCOVERY_DISABLED when the discovery state does not send.")
        .def(
            "discoveryLink", [](OrvoWrapper& w, link_t link) { return w.discovery(link); }, py::arg("link"),
            Released(), "As discovery(), on one link.")
        .def(
            "discoverySid", [](OrvoWrapper& w, u64 sid) { return w.discovery(sid); }, py::arg("sid"), Released(),
            "As discovery(), asking for the network sid only.")
        .def(
            "sendStatus", [](OrvoWrapper& w, u64 din) { return w.facade().sendStatus(din); }, py::arg("din"),
            Released(),
            "Sends this node's status record to the node din unasked. ERROR_NONE, or ERROR_DIN_UNKNOWN for a node "
            "not known.");
}

// The stream and probe methods are defined between the data methods, at these places in the
// wrapper's method table.
void registerData(py::class_<OrvoWrapper>& c) {
    c.def(
         "availablesPull",
         [](OrvoWrapper& w, u64 din) {
             // count starts at 0 and is reported only with ERROR_NONE, so a failed lookup always
             // yields (code, 0).
             unsigned count = 0;
             orvo_error_t code = w.facade().availablesPull(din, count);
             return std::make_tuple(code, code == ERROR_NONE ? count : 0u);
         },
         py::arg("din"), Released(),
         "(code, count): how many received objects from the node din wait to be pulled; code ERROR_NONE, or "
         "ERROR_DIN_UNKNOWN with count 0.")
        .def("pull", &pullToScript, py::arg("din"),
             "(code, DDO): takes the oldest object received from the node din (its number or full DIN). (ERROR_NONE, "
             "the object), or (ERROR_NO_DDO_PRESENT, None) when none waits.")
        .def("pullPayload", &pullPayloadToScript, py::arg("din"),
             "(code, typeset, payload bytes): as pull(), keeping only the typeset and payload; (code, None, None) "
             "when none waits.")
        .def("push", &pushCopy, py::arg("din"), py::arg("ddo"), py::keep_alive<1, 3>(),
             "Queues a copy of the object for the node din (its number or full DIN); the engine sends it when it "
             "can. Returns ERROR_NONE, ERROR_INVALID_USER_TYPESET for a typeset from 0x8000, ERROR_TX_QUEUE_FULL "
             "when the transmit budget (option_set_ddo_tx_buffer_size) has no room for it. In a network not formed, "
             "data waits until the clocks of both nodes agree; set ddo_policy_retry_on_failure so it is not dropped "
             "meanwhile.");
    registerStreams(c);
    c.def("listTypesets", &OrvoWrapper::listTypesets, Released(),
          "The user typesets registered with callbacks (none can be from a script).");
    registerProbes(c);
    // setEventHandler has no Released() guard because setHandler needs the lock to look up the
    // handler and releases it only around the swap. The payload text helpers each read a fresh
    // copy of the payload through payloadCopy.
    c.def("setEventHandler", &setHandler, py::arg("event"),
          "Makes event (an IOrvoApiEvent subclass instance) the node's event handler and keeps it alive as long "
          "as the wrapper, in place of the one given before.")
        .def(
            "ddoPayloadAsString", [](OrvoWrapper&, const DDO& ddo) { return payloadText(ddo); }, py::arg("ddo"),
            "The object's payload decoded as UTF-8; UnicodeDecodeError when it is not.")
        .def(
            "ddoPayloadAsCString", [](OrvoWrapper&, const DDO& ddo) { return payloadText(ddo, true); },
            py::arg("ddo"), "As ddoPayloadAsString(), followed by one NUL character.")
        .def(
            "ddoPayloadAsHex",
            [](OrvoWrapper&, const DDO& ddo, unsigned max_bytes) { return payloadHex(payloadCopy(ddo), max_bytes); },
            py::arg("ddo"), py::arg("max_bytes") = 0,
            "The payload as lowercase hexadecimal digits; with max_bytes smaller than the payload, only that many "
            "bytes followed by \"...\".");
}

// Methods of this library beyond the node's standard set come last.
void registerExtras(py::class_<OrvoWrapper>& c) {
    // getLocateResult builds its dict only after the lock is back. getSid and getDin each fetch a
    // whole status record just to return one field of it.
    c.def("getLocateResult", &locateResult,
          "How the answer of the last locate() travelled: a dict with din (the node found), via (the neighbour it "
          "lies behind), path_delay (ms of the slowest hop), path_rate (bytes/s that hop allows) and link_mask "
          "(bit n: a link of link_t value n was crossed); None when no answer has come.")
        .def(
            "getSid", [](OrvoWrapper& w) { return w.facade().getStatus().sid; }, Released(),
            "This node's network identifier in full (64 bits: its number in the top 16, the network's creation "
            "time in the low 48 once a network is formed).")
        .def(
            "getDin", [](OrvoWrapper& w) { return w.facade().getStatus().din; }, Released(),
            "This node's identifier in full (its number in the top 16 bits; once it joined a network, the low 48 "
            "bits come from the master's clock).")
        .def("getNodeStatus", &nodeStatus, py::arg("din"),
             "The status record the node din (its number or full DIN) last reported, asked for with fetch(din); "
             "all fields zero until it has reported. None when the node is not known.");
}

}  // namespace

// The sequence of these calls is the sequence in which methods are added to the class. The
// persistence, delivery-failure and monitoring steps come after all the node's own methods.
void registerWrapper(py::module_& m) {
    py::class_<OrvoWrapper> wrapper(
        m, "OrvoWrapper",
        "The node a script drives. A process has one node; every wrapper drives it, and deleting any wrapper (or "
        "doEnd) stops it. Set it up (setupNode, or enableDriver and doInit), map the nodes it talks to (map), start "
        "the engine (doPerform), then push and pull data objects, open streams, probe and search the network. "
        "Results are orvo_error_t members; events arrive at the IOrvoApiEvent handler on the engine's threads.");
    registerLifecycle(wrapper);
    registerNodeState(wrapper);
    registerRemoteNodes(wrapper);
    registerData(wrapper);
    registerPersistence(wrapper);
    registerExtras(wrapper);
    registerDeliveryFailures(wrapper);
    registerMonitoring(wrapper);
    // The exit hook is registered here, after registerLogging's hook, because the module
    // definition registers logging first. atexit runs hooks last-registered first, so the node
    // stops before the logging hook hands output back to the standard streams.
    py::module_::import("atexit").attr("register")(py::cpp_function(&stopNodeAtExit));
}

}  // namespace bindings
}  // namespace orvo
