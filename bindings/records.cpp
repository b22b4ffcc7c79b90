// Script registration of the value records: read-only copies with their fixed text forms.
#include <string>

#include "api/orvo_types.h"
#include "bindings/registration.h"

namespace py = pybind11;

namespace orvo {
namespace bindings {

namespace {

// def_readonly gives each field a getter only, so scripts cannot change a result record they were
// handed.
void registerDperfResult(py::module_& m) {
    py::class_<dperf_info_result>(m, "dperf_info_result",
        "Result of the last throughput probe (frisbeeDPERF), read with getFrisbeeResultDPERF(): what the measured "
        "node counted and when. Times are milliseconds of the synchronised clock.")
        .def_readonly("sender_first_timestamp", &dperf_info_result::sender_first_timestamp,
                      "When this node sent the first packet.")
        .def_readonly("local_end_timestamp", &dperf_info_result::local_end_timestamp,
                      "When the result arrived here.")
        .def_readonly("remote_first_timestamp", &dperf_info_result::remote_first_timestamp,
                      "When the measured node received the first packet.")
        .def_readonly("remote_last_timestamp", &dperf_info_result::remote_last_timestamp,
                      "When the measured node received the last packet.")
        .def_readonly("remote_pkt_counter", &dperf_info_result::remote_pkt_counter,
                      "Packets the measured node counted.")
        .def_readonly("remote_data_counter", &dperf_info_result::remote_data_counter,
                      "Payload bytes the measured node counted.")
        .def("__repr__", [](const dperf_info_result& r) {
            // Only the two counters appear: with 10 packets and 5120 bytes counted, the text is
            // <pyorvoiot.dperf_info_result remote_pkt_counter=10 remote_data_counter=5120>.
            return "<pyorvoiot.dperf_info_result remote_pkt_counter=" + std::to_string(r.remote_pkt_counter) +
                   " remote_data_counter=" + std::to_string(r.remote_data_counter) + ">";
        });
}

// Status records reach scripts from getStatus() and getNodeStatus(). Every field is read-only, and
// skey is given as bytes rather than as an array.
void registerNodeInfo(py::module_& m) {
    py::class_<node_info_t>(m, "node_info_t",
        "A node's status record: this node's own (getStatus()) or the last one a remote node reported "
        "(getNodeStatus(din), filled by its status answers). A read-only copy.")
        .def_readonly("power_on_time", &node_info_t::power_on_time,
                      "Clock reading (ms) when the node started or was last reset.")
        .def_readonly("linked", &node_info_t::linked, "The node's link count.")
        .def_readonly("lock", &node_info_t::lock, "The node's lock state (non-zero while a master negotiates with it).")
        .def_readonly("sklen", &node_info_t::sklen, "Meaningful bytes of skey.")
        .def_property_readonly("skey",
                               [](const node_info_t& n) {
                                   // The whole array is returned whatever sklen says, so a script
                                   // cuts it to the meaningful part itself, for example
                                   // skey[:record.sklen].
                                   return py::bytes(reinterpret_cast<const char*>(n.skey), sizeof n.skey);
                               },
                               "The node's security key: always 14 bytes, of which sklen count.")
        .def_readonly("accept_request_policy", &node_info_t::accept_request_policy,
                      "Which requests the node accepts.")
        .def_readonly("ddo_policy", &node_info_t::ddo_policy, "What the node does with objects it could not send.")
        .def_readonly("discovery_state", &node_info_t::discovery_state,
                      "How the node takes part in discovery.")
        .def_readonly("oCap_net", &node_info_t::oCap_net,
                      "The node's clock offset (ms) to the network time.")
        .def_readonly("net_in_sync", &node_info_t::net_in_sync,
                      "Whether the node's network time is synchronised.")
        .def("__repr__", [](const node_info_t& n) {
            // Shows the link count and net_in_sync spelled true or false, for example
            // <pyorvoiot.node_info_t linked=2 net_in_sync=true>.
            return "<pyorvoiot.node_info_t linked=" + std::to_string(n.linked) +
                   " net_in_sync=" + (n.net_in_sync ? "true" : "false") + ">";
        });
}

}  // namespace

// pybind11 can hand a returned record to a script only as a class registered for its type. That is
// why every record a wrapper method returns has its class here.
void registerRecords(py::module_& m) {
    registerDperfResult(m);
    registerNodeInfo(m);
    // No field accessors are defined, so an entry from listNodes() can only be held, counted or
    // printed.
    py::class_<node_network_info_t>(m, "node_network_info_t",
                                    "One entry of listNodes(): a remote node the node knows. Its fields are not "
                                    "readable.")
        .def("__repr__", [](const node_network_info_t&) { return "<pyorvoiot.node_network_info_t>"; });
    // This is the only record here that scripts can build. The constructor value-initialises it,
    // so every field is zero.
    py::class_<feature_rq_t>(m, "feature_rq_t", "A feature-request record; no operation takes or returns one.")
        .def(py::init([]() { return feature_rq_t{}; }), "An all-zero record.")
        .def("__repr__", [](const feature_rq_t&) { return "<pyorvoiot.feature_rq_t>"; });
    // A binding-side type, not a node record. Its three fields are text and are joined unquoted in
    // the repr.
    py::class_<api::InterfaceInfo>(m, "InterfaceInfo",
                                    "A network interface of the host (listSystemInterfaces() lists none).")
        .def_readonly("name", &api::InterfaceInfo::name, "Interface name.")
        .def_readonly("type", &api::InterfaceInfo::type, "Interface kind.")
        .def_readonly("status", &api::InterfaceInfo::status, "Interface state.")
        .def("__repr__", [](const api::InterfaceInfo& i) {
            return "<pyorvoiot.InterfaceInfo name=" + i.name + " type=" + i.type + " status=" + i.status + ">";
        });
}

}  // namespace bindings
}  // namespace orvo
