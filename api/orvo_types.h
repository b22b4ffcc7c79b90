// Value types that cross the library's public boundary: result codes, the enumerations that
// select links, run modes, policies, options, stream events and statistics, and the plain
// records through which the node reports status and probe results. The numbers are part of
// the external interface (scripts and stored configurations use them), gaps included.
// Every enumeration has a fixed underlying type, so any number a peer or a script supplies
// is a valid value of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum orvo_error_t : int {
    ERROR_NONE = 0,
    ERROR_CORE_ALREADY_INITIALIZED = 1,
    ERROR_CORE_STOPPED = 2,
    ERROR_CANNOT_INITIALIZE = 3,
    ERROR_CANNOT_CREATE_NODE = 4,
    ERROR_DIN_ALREADY_EXIST = 5,
    ERROR_CANNOT_MAP_NODE = 6,
    ERROR_INVALID_USER_TYPESET = 7,
    ERROR_SEND_DDO = 8,
    ERROR_NO_DDO_PRESENT = 9,
    ERROR_DIN_UNKNOWN = 10,
    ERROR_CHANNEL_FAILURE = 11,
    ERROR_ATS_NOT_SYNCED = 12,
    ERROR_DISCOVERY_DISABLED = 13,
    ERROR_POLICY_STRICT_ENABLED = 14,
    ERROR_INVALID_DME = 15,
    ERROR_THREADS_ALREADY_STARTED = 16,
    ERROR_NOT_IMPLEMENTED = 17,
    ERROR_TX_QUEUE_FULL = 18,
    ERROR_UNKNOWN = 21,
};

// The send path's "try again later" result: the destination's back-off has not run out, or a
// network negotiation is under way. It deliberately has no orvo_error_t member.
constexpr int ORVO_SEND_DEFERRED = 19;

enum link_t : int {
    _LINK_NONE = 0,
    _LINK_ORVO = 1,
    _LINK_INET4 = 2,
    _LINK_LORA = 3,
    _LINK_BLE = 4,
    _LINK_MQTT5 = 5,
    _LINK_UART = 6,
    _LINK_ZIGBEE = 7,
    _LINK_RAW = 8,
    MAX_LINKS = 10,
};

enum performs_mode_t : int {
    PERFORM_CORE_THREAD = 0,
    PERFORM_CORE_NO_THREAD = 1,
};

enum discovery_state_t : uint8_t {
    discovery_off = 0,
    discovery_sender_only = 1,
    discovery_receiver_only = 2,
    discovery_full = 3,
};

// Whether a node in this state broadcasts discovery beacons, and whether it listens for them.
inline bool discoverySends(discovery_state_t state) { return state == discovery_sender_only || state == discovery_full; }
inline bool discoveryReceives(discovery_state_t state) {
    return state == discovery_receiver_only || state == discovery_full;
}

enum ddo_policy_t : uint8_t {
    ddo_policy_skip_on_failure = 0,
    ddo_policy_retry_on_failure = 1,
    ddo_policy_exponential_backoff_retry_on_failure = 2,
};

enum option_t : int {
    option_set_ddo_rx_buffer_size = 0,
    option_set_ddo_tx_buffer_size = 1,
    option_set_rt_buffer_size = 2,
    option_set_max_ddo_retry = 3,
    option_enable_auto_route_on_push_failure = 4,
    option_set_route_timeout = 5,
    option_set_route_ttl = 6,
    option_set_packet_status_queue_size = 7,
    option_set_fetch_timeout = 8,
};

// Bit 0 trusts mapped nodes, bit 1 nodes of the same network, bit 2 routed requests.
enum accept_request_policy_t : uint8_t {
    trust_none = 0,
    trust_mapped_only = 1,
    trust_mapped_and_same_network = 3,
    trust_mapped_and_routed = 5,
    trust_mapped_and_routed_and_same_network = 7,
    trust_all = 255,
};

enum stream_type : uint8_t {
    STREAM_OPEN = 0,
    STREAM_DATA = 1,
    STREAM_CLOSE = 2,
};

enum syscode_t : int {
    ___undefined = 0,
    _cor_dme_sended = 1,
    _cor_dme_received = 2,
    _cor_dme_routed = 3,
    _cor_rx_buffer_count = 4,
    _cor_tx_buffer_count = 5,
    _cor_rx_buffer_size = 6,
    _cor_tx_buffer_size = 7,
    _ats_delta_avg = 8,
    _ats_sync_counter = 9,
    _ats_msg_decoded = 10,
    _ats_msg_encoded = 11,
};

// Node features; each is kept in a feature mask shifted left by one (bit 0 is always set).
enum feature_t : uint32_t {
    ORVO_FEATURE_1 = 1,
    ORVO_FEATURE_2 = 2,
};

// Status of a node: the local status, the head of every remote-node record, the payload of a
// status answer and the first record of a backup. Its layout is also a wire layout (72 bytes).
struct node_info_t {
    uint64_t power_on_time;
    uint32_t linked;
    uint32_t lock;
    uint8_t sklen;
    uint8_t skey[14];
    accept_request_policy_t accept_request_policy;
    uint64_t sid;
    uint64_t din;
    ddo_policy_t ddo_policy;
    discovery_state_t discovery_state;
    uint8_t reserved0[6];
    int64_t oCap_net;
    bool net_in_sync;
    uint8_t reserved1[7];
};

static_assert(sizeof(node_info_t) == 72, "node_info_t is a 72-byte wire record");
static_assert(alignof(node_info_t) == 8, "node_info_t is aligned to 8");
static_assert(offsetof(node_info_t, power_on_time) == 0, "node_info_t layout");
static_assert(offsetof(node_info_t, linked) == 8, "node_info_t layout");
static_assert(offsetof(node_info_t, lock) == 12, "node_info_t layout");
static_assert(offsetof(node_info_t, sklen) == 16, "node_info_t layout");
static_assert(offsetof(node_info_t, skey) == 17, "node_info_t layout");
static_assert(offsetof(node_info_t, accept_request_policy) == 31, "node_info_t layout");
static_assert(offsetof(node_info_t, sid) == 32, "node_info_t layout");
static_assert(offsetof(node_info_t, din) == 40, "node_info_t layout");
static_assert(offsetof(node_info_t, ddo_policy) == 48, "node_info_t layout");
static_assert(offsetof(node_info_t, discovery_state) == 49, "node_info_t layout");
static_assert(offsetof(node_info_t, oCap_net) == 56, "node_info_t layout");
static_assert(offsetof(node_info_t, net_in_sync) == 64, "node_info_t layout");

constexpr uint32_t NODE_INFO_WIRE_SIZE = 72;

// Field-by-field little-endian image of a status record (status messages, backups).
void encodeNodeInfo(const node_info_t& info, uint8_t out[NODE_INFO_WIRE_SIZE]);
void decodeNodeInfo(const uint8_t in[NODE_INFO_WIRE_SIZE], node_info_t& info);

// One entry of the list of known remote nodes.
struct node_network_info_t {
    uint64_t sid;
    uint64_t din;
};

// A feature-request record; no operation of the library reads or fills it.
struct feature_rq_t {
    uint64_t din;
    uint32_t features;
    uint32_t reserved;
};

// Result of the last throughput probe. Also the 48-byte payload of a probe result message.
struct dperf_info_result {
    uint64_t sender_first_timestamp;
    uint64_t local_end_timestamp;
    uint64_t remote_first_timestamp;
    uint64_t remote_last_timestamp;
    uint64_t remote_pkt_counter;
    uint64_t remote_data_counter;
};

namespace orvo {
namespace api {

// One network interface of the host, as the script module describes it.
struct InterfaceInfo {
    std::string name;
    std::string type;
    std::string status;
};

}  // namespace api
}  // namespace orvo

// The message of a result code; never null, never to be freed.
const char* errorToString(orvo_error_t code);
