// Script registration of the library's enumerations; every member is also exported into the
// module namespace.
#include "api/orvo_types.h"
#include "bindings/registration.h"

namespace py = pybind11;

namespace orvo {
namespace bindings {

// Registers nine enumerations with the module. export_values also puts every member into the
// module namespace, so a script can write ERROR_NONE as well as orvo_error_t.ERROR_NONE. These
// registrations must exist before the event handler forwards an event that carries one of these
// types. Casting a C++ enum that has not been registered into a script object fails, and the event
// would then not be delivered.
void registerEnums(py::module_& m) {
    // Codes the node's operations return. The script compares them with these members or passes
    // them to errorToString. None of the enumerations is registered as arithmetic, so members
    // compare by identity and equality, and int() gives the number.
    py::enum_<orvo_error_t>(m, "orvo_error_t",
        "Result code of the node's operations; ERROR_NONE (0) is success. errorToString(code) "
        "gives a code's message. Values 19 and 20 have no member.")
        .value("ERROR_NONE", ERROR_NONE)
        .value("ERROR_CORE_ALREADY_INITIALIZED", ERROR_CORE_ALREADY_INITIALIZED)
        .value("ERROR_CORE_STOPPED", ERROR_CORE_STOPPED)
        .value("ERROR_CANNOT_INITIALIZE", ERROR_CANNOT_INITIALIZE)
        .value("ERROR_CANNOT_CREATE_NODE", ERROR_CANNOT_CREATE_NODE)
        .value("ERROR_DIN_ALREADY_EXIST", ERROR_DIN_ALREADY_EXIST)
        .value("ERROR_CANNOT_MAP_NODE", ERROR_CANNOT_MAP_NODE)
        .value("ERROR_INVALID_USER_TYPESET", ERROR_INVALID_USER_TYPESET)
        .value("ERROR_SEND_DDO", ERROR_SEND_DDO)
        .value("ERROR_NO_DDO_PRESENT", ERROR_NO_DDO_PRESENT)
        .value("ERROR_DIN_UNKNOWN", ERROR_DIN_UNKNOWN)
        .value("ERROR_CHANNEL_FAILURE", ERROR_CHANNEL_FAILURE)
        .value("ERROR_ATS_NOT_SYNCED", ERROR_ATS_NOT_SYNCED)
        .value("ERROR_DISCOVERY_DISABLED", ERROR_DISCOVERY_DISABLED)
        .value("ERROR_POLICY_STRICT_ENABLED", ERROR_POLICY_STRICT_ENABLED)
        .value("ERROR_INVALID_DME", ERROR_INVALID_DME)
        .value("ERROR_THREADS_ALREADY_STARTED", ERROR_THREADS_ALREADY_STARTED)
        .value("ERROR_NOT_IMPLEMENTED", ERROR_NOT_IMPLEMENTED)
        .value("ERROR_TX_QUEUE_FULL", ERROR_TX_QUEUE_FULL)
        .value("ERROR_UNKNOWN", ERROR_UNKNOWN)
        .export_values();

    // Values of this type reach the script as the link argument of networkDiscovered, converted
    // through this registration. MAX_LINKS is exported like the others, even though it only sizes
    // tables.
    py::enum_<link_t>(m, "link_t",
        "Kind of link a driver serves and a node is reached through. _LINK_INET4 (TCP and UDP "
        "over IPv4) is the link this library has a driver for; MAX_LINKS is the size of tables"
        " indexed by link kind, not a link.")
        .value("_LINK_NONE", _LINK_NONE)
        .value("_LINK_ORVO", _LINK_ORVO)
        .value("_LINK_INET4", _LINK_INET4)
        .value("_LINK_BLE", _LINK_BLE)
        .value("_LINK_MQTT5", _LINK_MQTT5)
        .value("_LINK_UART", _LINK_UART)
        .value("_LINK_LORA", _LINK_LORA)
        .value("_LINK_ZIGBEE", _LINK_ZIGBEE)
        .value("_LINK_RAW", _LINK_RAW)
        .value("MAX_LINKS", MAX_LINKS)
        .export_values();

    // Chooses between the engine running on its own threads and the script stepping it with each
    // doPerform call. In the second case events are raised inside doPerform on the script's
    // thread.
    py::enum_<performs_mode_t>(m, "performs_mode_t",
        "How doPerform drives the engine: PERFORM_CORE_THREAD starts its two threads, "
        "PERFORM_CORE_NO_THREAD runs one step on the calling thread.")
        .value("PERFORM_CORE_THREAD", PERFORM_CORE_THREAD)
        .value("PERFORM_CORE_NO_THREAD", PERFORM_CORE_NO_THREAD)
        .export_values();

    // Four states made from two independent abilities, sending requests and answering them;
    // discovery_full is the one with both.
    py::enum_<discovery_state_t>(m, "discovery_state_t",
        "Whether the node sends discovery and join requests (discovery_sender_only, the "
        "default, and discovery_full) and whether it answers them (discovery_receiver_only and"
        " discovery_full).")
        .value("discovery_off", discovery_off)
        .value("discovery_sender_only", discovery_sender_only)
        .value("discovery_receiver_only", discovery_receiver_only)
        .value("discovery_full", discovery_full)
        .export_values();

    // The retry count for the two retrying policies comes from option_set_max_ddo_retry in
    // option_t. Objects finally given up are the ones reported through the delivery failure
    // handler.
    py::enum_<ddo_policy_t>(m, "ddo_policy_t",
        "What the engine does with a data object it could not send: drop it "
        "(ddo_policy_skip_on_failure, the default), send it again "
        "(ddo_policy_retry_on_failure, up to option_set_max_ddo_retry times) or send it again "
        "after growing pauses.")
        .value("ddo_policy_skip_on_failure", ddo_policy_skip_on_failure)
        .value("ddo_policy_retry_on_failure", ddo_policy_retry_on_failure)
        .value("ddo_policy_exponential_backoff_retry_on_failure", ddo_policy_exponential_backoff_retry_on_failure)
        .export_values();

    // Keys for setOptions. The members cover sizes in bytes, counts, time-outs and an on/off
    // switch, so each value passed with an option is read in that option's own unit.
    py::enum_<option_t>(m, "option_t",
        "The tunable options of setOptions: the transmit, receive and stream budgets in bytes,"
        " the retry count, routing and fetch time-outs.")
        .value("option_set_ddo_rx_buffer_size", option_set_ddo_rx_buffer_size)
        .value("option_set_ddo_tx_buffer_size", option_set_ddo_tx_buffer_size)
        .value("option_set_rt_buffer_size", option_set_rt_buffer_size)
        .value("option_set_max_ddo_retry", option_set_max_ddo_retry)
        .value("option_enable_auto_route_on_push_failure", option_enable_auto_route_on_push_failure)
        .value("option_set_route_timeout", option_set_route_timeout)
        .value("option_set_route_ttl", option_set_route_ttl)
        .value("option_set_packet_status_queue_size", option_set_packet_status_queue_size)
        .value("option_set_fetch_timeout", option_set_fetch_timeout)
        .export_values();

    // Only the listed combinations of the request bits are members. Because the enum is not
    // registered as arithmetic, a script picks one of these members instead of joining bits
    // itself.
    py::enum_<accept_request_policy_t>(m, "accept_request_policy_t",
        "Which remote nodes' requests the node accepts, as bits: 1 nodes it maps, 2 nodes of "
        "its network, 4 routed requests (locate and messages passed on by other nodes). "
        "trust_all (255) accepts every node.")
        .value("trust_none", trust_none)
        .value("trust_mapped_only", trust_mapped_only)
        .value("trust_mapped_and_same_network", trust_mapped_and_same_network)
        .value("trust_mapped_and_routed", trust_mapped_and_routed)
        .value("trust_mapped_and_routed_and_same_network", trust_mapped_and_routed_and_same_network)
        .value("trust_all", trust_all)
        .export_values();

    // The kind argument of streamInfoReceived arrives as one of these members. With STREAM_DATA
    // the block has to be read before the handler returns.
    py::enum_<stream_type>(m, "stream_type",
        "What a streamInfoReceived event reports: a stream opened (STREAM_OPEN), a block "
        "arrived (STREAM_DATA) or the stream closed (STREAM_CLOSE).")
        .value("STREAM_OPEN", STREAM_OPEN)
        .value("STREAM_DATA", STREAM_DATA)
        .value("STREAM_CLOSE", STREAM_CLOSE)
        .export_values();

    // Keys for getSystemStatistics. ___undefined is exported with the rest. The _cor_ members
    // count engine traffic and queued objects, and the _ats_ members count the clock
    // synchronisation's work.
    py::enum_<syscode_t>(m, "syscode_t",
        "Statistics counters read with getSystemStatistics: the engine's counts (_cor_: "
        "messages sent, received and passed on, received and queued objects and their bytes) "
        "and the clock synchronisation's (_ats_).")
        .value("___undefined", ___undefined)
        .value("_cor_dme_sended", _cor_dme_sended)
        .value("_cor_dme_received", _cor_dme_received)
        .value("_cor_dme_routed", _cor_dme_routed)
        .value("_cor_rx_buffer_count", _cor_rx_buffer_count)
        .value("_cor_tx_buffer_count", _cor_tx_buffer_count)
        .value("_cor_rx_buffer_size", _cor_rx_buffer_size)
        .value("_cor_tx_buffer_size", _cor_tx_buffer_size)
        .value("_ats_delta_avg", _ats_delta_avg)
        .value("_ats_sync_counter", _ats_sync_counter)
        .value("_ats_msg_decoded", _ats_msg_decoded)
        .value("_ats_msg_encoded", _ats_msg_encoded)
        .export_values();
}

}  // namespace bindings
}  // namespace orvo
