// Script registration of the value records: read-only copies with their fixed text forms.
#include <string>

#include "api/orvo_types.h"
#include "bindings/registration.h"

namespace py = pybind11;

namespace orvo {
namespace bindings {

namespace {

void registerDperfResult(py::module_& m) {
    py::class_<dperf_info_result>(m, "dperf_info_result")
        .def_readonly("sender_first_timestamp", &dperf_info_result::sender_first_timestamp)
        .def_readonly("local_end_timestamp", &dperf_info_result::local_end_timestamp)
        .def_readonly("remote_first_timestamp", &dperf_info_result::remote_first_timestamp)
        .def_readonly("remote_last_timestamp", &dperf_info_result::remote_last_timestamp)
        .def_readonly("remote_pkt_counter", &dperf_info_result::remote_pkt_counter)
        .def_readonly("remote_data_counter", &dperf_info_result::remote_data_counter)
        .def("__repr__", [](const dperf_info_result& r) {
            return "<pyorvoiot.dperf_info_result remote_pkt_counter=" + std::to_string(r.remote_pkt_counter) +
                   " remote_data_counter=" + std::to_string(r.remote_data_counter) + ">";
        });
}

void registerNodeInfo(py::module_& m) {
    py::class_<node_info_t>(m, "node_info_t")
        .def_readonly("power_on_time", &node_info_t::power_on_time)
        .def_readonly("linked", &node_info_t::linked)
        .def_readonly("lock", &node_info_t::lock)
        .def_readonly("sklen", &node_info_t::sklen)
        .def_property_readonly("skey",
                               [](const node_info_t& n) {
                                   return py::bytes(reinterpret_cast<const char*>(n.skey), sizeof n.skey);
                               })
        .def_readonly("accept_request_policy", &node_info_t::accept_request_policy)
        .def_readonly("ddo_policy", &node_info_t::ddo_policy)
        .def_readonly("discovery_state", &node_info_t::discovery_state)
        .def_readonly("oCap_net", &node_info_t::oCap_net)
        .def_readonly("net_in_sync", &node_info_t::net_in_sync)
        .def("__repr__", [](const node_info_t& n) {
            return "<pyorvoiot.node_info_t linked=" + std::to_string(n.linked) +
                   " net_in_sync=" + (n.net_in_sync ? "true" : "false") + ">";
        });
}

}  // namespace

void registerRecords(py::module_& m) {
    registerDperfResult(m);
    registerNodeInfo(m);
    py::class_<node_network_info_t>(m, "node_network_info_t").def("__repr__", [](const node_network_info_t&) {
        return "<pyorvoiot.node_network_info_t>";
    });
    py::class_<feature_rq_t>(m, "feature_rq_t")
        .def(py::init([]() { return feature_rq_t{}; }))
        .def("__repr__", [](const feature_rq_t&) { return "<pyorvoiot.feature_rq_t>"; });
    py::class_<api::InterfaceInfo>(m, "InterfaceInfo")
        .def_readonly("name", &api::InterfaceInfo::name)
        .def_readonly("type", &api::InterfaceInfo::type)
        .def_readonly("status", &api::InterfaceInfo::status)
        .def("__repr__", [](const api::InterfaceInfo& i) {
            return "<pyorvoiot.InterfaceInfo name=" + i.name + " type=" + i.type + " status=" + i.status + ">";
        });
}

}  // namespace bindings
}  // namespace orvo
