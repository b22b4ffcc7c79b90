// Script registration of the node's figures (the same fields as the metrics endpoint's JSON
// document, read back through the json module) and of its metrics endpoint.
#include <pybind11/pybind11.h>

#include <string>

#include "api/MonitoringText.h"
#include "bindings/OrvoWrapper.h"
#include "bindings/interpreter_lock.h"
#include "bindings/registration.h"

namespace py = pybind11;

namespace orvo {
namespace bindings {

namespace {

using api::OrvoWrapper;

py::dict figures(OrvoWrapper& w) {
    std::string text = withoutInterpreterLock(
        [&] { return statisticsJson(w.facade().getPeerStatistics(), w.facade().getDeliveryStatistics()); });
    return py::module_::import("json").attr("loads")(text);
}

py::list peerStatistics(OrvoWrapper& w) { return figures(w)["peers"]; }

py::dict nodeStatistics(OrvoWrapper& w) { return figures(w)["node"]; }

// The endpoint is made (on first use) with the interpreter lock held; it is started and
// stopped without, since stopping waits for a request that may be under way.
int serveMetrics(OrvoWrapper& w, const std::string& address) {
    MetricsEndpoint& endpoint = w.metricsEndpoint();
    orvo_error_t result = withoutInterpreterLock([&] { return endpoint.start(address); });
    if (result != ERROR_NONE) {
        throw py::value_error("cannot serve metrics on " + address + ": " + OrvoAPI::errorToString(result));
    }
    return endpoint.port();
}

void stopMetrics(OrvoWrapper& w) {
    MetricsEndpoint& endpoint = w.metricsEndpoint();
    withoutInterpreterLock([&] { endpoint.stop(); });
}

}  // namespace

void registerMonitoring(py::class_<OrvoWrapper>& c) {
    c.def("getPeerStatistics", &peerStatistics,
          "Figures about every node this node knows, in order of DIN: a list of dicts with din, state "
          "(\"connected\", \"routed\" through the neighbour via, \"disconnected\"), connections, via, master, "
          "round_trip_ms (twice the one-way delay the channel measured; None until measured), "
          "latency_variation_ms, clock_offset_ms, clock (\"none\", \"syncing\", \"in_sync\", \"corrected\"), "
          "objects_in, bytes_in, objects_out, bytes_out (user data objects and their payload bytes), queued "
          "(messages waiting in the send queue), retries (tries spent again), given_up with one count per reason (retries_exhausted, "
          "node_removed, engine_stopped, connection_lost, network_left) and last_heard_ms (None: never heard).")
        .def("getNodeStatistics", &nodeStatistics,
             "Figures about this node: a dict with din, sid, master, uptime_ms, connections_used, "
             "connections_capacity, tx_budget_used, tx_budget_size, rx_budget_used, rx_budget_size (bytes) and "
             "events_delivered (calls of the event handler).")
        .def("serveMetrics", &serveMetrics, py::arg("address") = "127.0.0.1:0",
             "Serves the node's figures over HTTP on \"HOST:PORT\" (loopback for \"PORT\"; port 0: any free one) "
             "from a thread of its own: /metrics in the Prometheus text format, /state.json as JSON. Returns the "
             "port; raises ValueError when it cannot listen there or serves already. It stops with the wrapper.")
        .def("stopMetrics", &stopMetrics, "Stops serving the node's figures; nothing when not serving.");
}

}  // namespace bindings
}  // namespace orvo
