"""Python bindings for liborvo.a v0.22.0 (Orvo-IoT SDK)"""
from typing import Callable, ClassVar, Optional, Protocol, TypedDict, overload

from _typeshed import ReadableBuffer

__version__: str

# What every enumeration offers: a member from its value, its value back, equality and hashing.
class _Enum:
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class orvo_error_t(_Enum):
    """Result code of the node's operations; ERROR_NONE (0) is success."""

    ERROR_NONE: ClassVar[orvo_error_t]  # value 0
    ERROR_CORE_ALREADY_INITIALIZED: ClassVar[orvo_error_t]  # value 1
    ERROR_CORE_STOPPED: ClassVar[orvo_error_t]  # value 2
    ERROR_CANNOT_INITIALIZE: ClassVar[orvo_error_t]  # value 3
    ERROR_CANNOT_CREATE_NODE: ClassVar[orvo_error_t]  # value 4
    ERROR_DIN_ALREADY_EXIST: ClassVar[orvo_error_t]  # value 5
    ERROR_CANNOT_MAP_NODE: ClassVar[orvo_error_t]  # value 6
    ERROR_INVALID_USER_TYPESET: ClassVar[orvo_error_t]  # value 7
    ERROR_SEND_DDO: ClassVar[orvo_error_t]  # value 8
    ERROR_NO_DDO_PRESENT: ClassVar[orvo_error_t]  # value 9
    ERROR_DIN_UNKNOWN: ClassVar[orvo_error_t]  # value 10
    ERROR_CHANNEL_FAILURE: ClassVar[orvo_error_t]  # value 11
    ERROR_ATS_NOT_SYNCED: ClassVar[orvo_error_t]  # value 12
    ERROR_DISCOVERY_DISABLED: ClassVar[orvo_error_t]  # value 13
    ERROR_POLICY_STRICT_ENABLED: ClassVar[orvo_error_t]  # value 14
    ERROR_INVALID_DME: ClassVar[orvo_error_t]  # value 15
    ERROR_THREADS_ALREADY_STARTED: ClassVar[orvo_error_t]  # value 16
    ERROR_NOT_IMPLEMENTED: ClassVar[orvo_error_t]  # value 17
    ERROR_TX_QUEUE_FULL: ClassVar[orvo_error_t]  # value 18
    ERROR_UNKNOWN: ClassVar[orvo_error_t]  # value 21
    __members__: ClassVar[dict[str, orvo_error_t]]

ERROR_NONE: orvo_error_t
ERROR_CORE_ALREADY_INITIALIZED: orvo_error_t
ERROR_CORE_STOPPED: orvo_error_t
ERROR_CANNOT_INITIALIZE: orvo_error_t
ERROR_CANNOT_CREATE_NODE: orvo_error_t
ERROR_DIN_ALREADY_EXIST: orvo_error_t
ERROR_CANNOT_MAP_NODE: orvo_error_t
ERROR_INVALID_USER_TYPESET: orvo_error_t
ERROR_SEND_DDO: orvo_error_t
ERROR_NO_DDO_PRESENT: orvo_error_t
ERROR_DIN_UNKNOWN: orvo_error_t
ERROR_CHANNEL_FAILURE: orvo_error_t
ERROR_ATS_NOT_SYNCED: orvo_error_t
ERROR_DISCOVERY_DISABLED: orvo_error_t
ERROR_POLICY_STRICT_ENABLED: orvo_error_t
ERROR_INVALID_DME: orvo_error_t
ERROR_THREADS_ALREADY_STARTED: orvo_error_t
ERROR_NOT_IMPLEMENTED: orvo_error_t
ERROR_TX_QUEUE_FULL: orvo_error_t
ERROR_UNKNOWN: orvo_error_t

class link_t(_Enum):
    """Kind of link a driver serves; _LINK_INET4 is the one with a driver."""

    _LINK_NONE: ClassVar[link_t]  # value 0
    _LINK_ORVO: ClassVar[link_t]  # value 1
    _LINK_INET4: ClassVar[link_t]  # value 2
    _LINK_BLE: ClassVar[link_t]  # value 4
    _LINK_MQTT5: ClassVar[link_t]  # value 5
    _LINK_UART: ClassVar[link_t]  # value 6
    _LINK_LORA: ClassVar[link_t]  # value 3
    _LINK_ZIGBEE: ClassVar[link_t]  # value 7
    _LINK_RAW: ClassVar[link_t]  # value 8
    MAX_LINKS: ClassVar[link_t]  # value 10
    __members__: ClassVar[dict[str, link_t]]

_LINK_NONE: link_t
_LINK_ORVO: link_t
_LINK_INET4: link_t
_LINK_BLE: link_t
_LINK_MQTT5: link_t
_LINK_UART: link_t
_LINK_LORA: link_t
_LINK_ZIGBEE: link_t
_LINK_RAW: link_t
MAX_LINKS: link_t

class performs_mode_t(_Enum):
    """How doPerform drives the engine."""

    PERFORM_CORE_THREAD: ClassVar[performs_mode_t]  # value 0
    PERFORM_CORE_NO_THREAD: ClassVar[performs_mode_t]  # value 1
    __members__: ClassVar[dict[str, performs_mode_t]]

PERFORM_CORE_THREAD: performs_mode_t
PERFORM_CORE_NO_THREAD: performs_mode_t

class discovery_state_t(_Enum):
    """Whether the node sends and answers discovery and join requests."""

    discovery_off: ClassVar[discovery_state_t]  # value 0
    discovery_sender_only: ClassVar[discovery_state_t]  # value 1
    discovery_receiver_only: ClassVar[discovery_state_t]  # value 2
    discovery_full: ClassVar[discovery_state_t]  # value 3
    __members__: ClassVar[dict[str, discovery_state_t]]

discovery_off: discovery_state_t
discovery_sender_only: discovery_state_t
discovery_receiver_only: discovery_state_t
discovery_full: discovery_state_t

class ddo_policy_t(_Enum):
    """What the engine does with a data object it could not send."""

    ddo_policy_skip_on_failure: ClassVar[ddo_policy_t]  # value 0
    ddo_policy_retry_on_failure: ClassVar[ddo_policy_t]  # value 1
    ddo_policy_exponential_backoff_retry_on_failure: ClassVar[ddo_policy_t]  # value 2
    __members__: ClassVar[dict[str, ddo_policy_t]]

ddo_policy_skip_on_failure: ddo_policy_t
ddo_policy_retry_on_failure: ddo_policy_t
ddo_policy_exponential_backoff_retry_on_failure: ddo_policy_t

class option_t(_Enum):
    """The tunable options of OrvoWrapper.setOptions."""

    option_set_ddo_rx_buffer_size: ClassVar[option_t]  # value 0
    option_set_ddo_tx_buffer_size: ClassVar[option_t]  # value 1
    option_set_rt_buffer_size: ClassVar[option_t]  # value 2
    option_set_max_ddo_retry: ClassVar[option_t]  # value 3
    option_enable_auto_route_on_push_failure: ClassVar[option_t]  # value 4
    option_set_route_timeout: ClassVar[option_t]  # value 5
    option_set_route_ttl: ClassVar[option_t]  # value 6
    option_set_packet_status_queue_size: ClassVar[option_t]  # value 7
    option_set_fetch_timeout: ClassVar[option_t]  # value 8
    __members__: ClassVar[dict[str, option_t]]

option_set_ddo_rx_buffer_size: option_t
option_set_ddo_tx_buffer_size: option_t
option_set_rt_buffer_size: option_t
option_set_max_ddo_retry: option_t
option_enable_auto_route_on_push_failure: option_t
option_set_route_timeout: option_t
option_set_route_ttl: option_t
option_set_packet_status_queue_size: option_t
option_set_fetch_timeout: option_t

class accept_request_policy_t(_Enum):
    """Which nodes' requests the node accepts: bits 1 mapped, 2 same network, 4 routed."""

    trust_none: ClassVar[accept_request_policy_t]  # value 0
    trust_mapped_only: ClassVar[accept_request_policy_t]  # value 1
    trust_mapped_and_same_network: ClassVar[accept_request_policy_t]  # value 3
    trust_mapped_and_routed: ClassVar[accept_request_policy_t]  # value 5
    trust_mapped_and_routed_and_same_network: ClassVar[accept_request_policy_t]  # value 7
    trust_all: ClassVar[accept_request_policy_t]  # value 255
    __members__: ClassVar[dict[str, accept_request_policy_t]]

trust_none: accept_request_policy_t
trust_mapped_only: accept_request_policy_t
trust_mapped_and_same_network: accept_request_policy_t
trust_mapped_and_routed: accept_request_policy_t
trust_mapped_and_routed_and_same_network: accept_request_policy_t
trust_all: accept_request_policy_t

class stream_type(_Enum):
    """What a streamInfoReceived event reports."""

    STREAM_OPEN: ClassVar[stream_type]  # value 0
    STREAM_DATA: ClassVar[stream_type]  # value 1
    STREAM_CLOSE: ClassVar[stream_type]  # value 2
    __members__: ClassVar[dict[str, stream_type]]

STREAM_OPEN: stream_type
STREAM_DATA: stream_type
STREAM_CLOSE: stream_type

class syscode_t(_Enum):
    """Statistics counters read with OrvoWrapper.getSystemStatistics."""

    ___undefined: ClassVar[syscode_t]  # value 0
    _cor_dme_sended: ClassVar[syscode_t]  # value 1
    _cor_dme_received: ClassVar[syscode_t]  # value 2
    _cor_dme_routed: ClassVar[syscode_t]  # value 3
    _cor_rx_buffer_count: ClassVar[syscode_t]  # value 4
    _cor_tx_buffer_count: ClassVar[syscode_t]  # value 5
    _cor_rx_buffer_size: ClassVar[syscode_t]  # value 6
    _cor_tx_buffer_size: ClassVar[syscode_t]  # value 7
    _ats_delta_avg: ClassVar[syscode_t]  # value 8
    _ats_sync_counter: ClassVar[syscode_t]  # value 9
    _ats_msg_decoded: ClassVar[syscode_t]  # value 10
    _ats_msg_encoded: ClassVar[syscode_t]  # value 11
    __members__: ClassVar[dict[str, syscode_t]]

___undefined: syscode_t
_cor_dme_sended: syscode_t
_cor_dme_received: syscode_t
_cor_dme_routed: syscode_t
_cor_rx_buffer_count: syscode_t
_cor_tx_buffer_count: syscode_t
_cor_rx_buffer_size: syscode_t
_cor_tx_buffer_size: syscode_t
_ats_delta_avg: syscode_t
_ats_sync_counter: syscode_t
_ats_msg_decoded: syscode_t
_ats_msg_encoded: syscode_t

class dperf_info_result:
    """Result of the last throughput probe (OrvoWrapper.getFrisbeeResultDPERF)."""

    def __init__(self, *args: object, **kwargs: object) -> None: ...  # TypeError: not built by scripts
    @property
    def sender_first_timestamp(self) -> int: ...
    @property
    def local_end_timestamp(self) -> int: ...
    @property
    def remote_first_timestamp(self) -> int: ...
    @property
    def remote_last_timestamp(self) -> int: ...
    @property
    def remote_pkt_counter(self) -> int: ...
    @property
    def remote_data_counter(self) -> int: ...

class node_info_t:
    """A node's status record, a read-only copy."""

    def __init__(self, *args: object, **kwargs: object) -> None: ...  # TypeError: not built by scripts
    @property
    def power_on_time(self) -> int: ...
    @property
    def linked(self) -> int: ...
    @property
    def lock(self) -> int: ...
    @property
    def sklen(self) -> int: ...
    @property
    def skey(self) -> bytes: ...
    @property
    def accept_request_policy(self) -> accept_request_policy_t: ...
    @property
    def ddo_policy(self) -> ddo_policy_t: ...
    @property
    def discovery_state(self) -> discovery_state_t: ...
    @property
    def oCap_net(self) -> int: ...
    @property
    def net_in_sync(self) -> bool: ...

class node_network_info_t:
    """One entry of OrvoWrapper.listNodes(); its fields are not readable."""

    def __init__(self, *args: object, **kwargs: object) -> None: ...  # TypeError: not built by scripts
class feature_rq_t:
    """A feature-request record; no operation takes or returns one."""

    def __init__(self) -> None: ...

class InterfaceInfo:
    """A network interface of the host (OrvoWrapper.listSystemInterfaces lists none)."""

    def __init__(self, *args: object, **kwargs: object) -> None: ...  # TypeError: not built by scripts
    @property
    def name(self) -> str: ...
    @property
    def type(self) -> str: ...
    @property
    def status(self) -> str: ...

class DDO:
    """A data object: a 16-bit typeset and a payload of bytes."""

    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, typeset: int) -> None: ...
    def clearPayload(self) -> None: ...
    def setTypeset(self, arg0: int) -> None: ...
    def getOrigin(self) -> int: ...
    def getTypeset(self) -> int: ...
    def getTimestamp(self) -> int: ...
    def allocatePayload(self, arg0: int) -> int: ...
    def getPayloadSize(self) -> int: ...
    def appendPayloadData(self, arg0: ReadableBuffer) -> int: ...
    def setPayload(self, arg0: ReadableBuffer) -> int: ...
    def getPayloadAsBinary(self) -> bytes: ...
    def payload_bytes(self) -> bytes: ...
    def payload_text(self) -> str: ...
    def payload_hex(self, max_bytes: int = 0) -> str: ...

class IOrvoApiEvent:
    """Base class for Orvo event handlers"""

    def __init__(self) -> None: ...
    # The event methods a handler defines; the base class itself has none, and an event whose
    # method is missing is reported as an error when it arrives.
    def dinAccepted(self, din: int) -> None:
        """A node connected and was accepted."""
    def ddoReceived(self, size: int, typeset: int, origin: int) -> None:
        """A data object of size payload bytes from origin waits to be pulled."""
    def frisbeeReceived(self, din: int) -> None:
        """The node din pinged this node."""
    def nodeStateReceived(self, din: int) -> None:
        """The node din reported its status (OrvoWrapper.getNodeStatus)."""
    def atsSyncCompleted(self, din: int) -> None:
        """The clocks of this node and din agree."""
    def frisbeeDperfCompleted(self, din: int, packets: int, block_size: int) -> None:
        """A throughput probe's result came back (OrvoWrapper.getFrisbeeResultDPERF)."""
    def networkDiscovered(self, din: int, sid: int, link: link_t) -> None:
        """The node din of network sid answered discovery on link."""
    def nodeConnectedToNetwork(self, sid: int, din: int) -> None:
        """This node joined or formed the network sid as din."""
    def streamInfoReceived(self, din: int, kind: stream_type, value: int) -> None:
        """A stream with din opened, brought a block or closed; value is its ID."""

class _Depot(Protocol):
    """Storage for backups: numbered records of bytes."""

    def open(self, mode: int) -> object: ...
    def write(self, index: int, data: bytes) -> object: ...
    def read(self, index: int) -> Optional[bytes]: ...
    def close(self) -> object: ...

class _LocateResult(TypedDict):
    din: int
    via: int
    path_rate: int
    path_delay: int
    link_mask: int

# Counts of getDeliveryStatistics(); the reason keys are also the reasons the delivery-failure
# handler is given.
class _DeliveryStatistics(TypedDict):
    sent: int
    given_up: int
    retries_exhausted: int
    node_removed: int
    engine_stopped: int
    connection_lost: int
    network_left: int

class _PeerStatistics(TypedDict):
    din: int
    state: str
    connections: int
    via: int
    master: bool
    round_trip_ms: Optional[int]
    latency_variation_ms: Optional[int]
    clock_offset_ms: int
    clock: str
    objects_in: int
    bytes_in: int
    objects_out: int
    bytes_out: int
    queued: int
    retries: int
    given_up: int
    retries_exhausted: int
    node_removed: int
    engine_stopped: int
    connection_lost: int
    network_left: int
    last_heard_ms: Optional[int]

class _NodeStatistics(TypedDict):
    din: int
    sid: int
    master: bool
    uptime_ms: int
    connections_used: int
    connections_capacity: int
    tx_budget_used: int
    tx_budget_size: int
    rx_budget_used: int
    rx_budget_size: int
    events_delivered: int

class OrvoWrapper:
    """The node a script drives; one node per process."""

    def __init__(self, config: Optional[str] = None, eventHandler: Optional[IOrvoApiEvent] = None) -> None: ...
    def getActiveInterfaces(self) -> list[str]: ...
    def listSystemInterfaces(self) -> list[InterfaceInfo]: ...
    def doInit(self, sid: int, din: int) -> orvo_error_t: ...
    def doPerform(self, mode: performs_mode_t) -> orvo_error_t: ...
    def doEnd(self) -> orvo_error_t: ...
    def doReset(self) -> orvo_error_t: ...
    def getVersion(self) -> str: ...
    def getInfos(self) -> str: ...
    def errorToString(self, arg0: orvo_error_t, /) -> str: ...
    def listAvailableDrivers(self) -> str: ...
    def enableDriver(self, link: link_t, driver: str) -> orvo_error_t: ...
    @overload
    def setupNode(self, sid: int, din: int, link: link_t, uri: str) -> orvo_error_t: ...
    @overload
    def setupNode(self, setupFilePath: str) -> orvo_error_t: ...
    def getStatus(self) -> node_info_t: ...
    def status(self, din: int) -> orvo_error_t: ...
    def fetch(self, din: int, opts: int) -> orvo_error_t: ...
    def listNodes(self) -> list[node_network_info_t]: ...
    def getAllNodes(self, sid: int) -> list[int]: ...
    def doStatisticsReset(self) -> bool: ...
    def getSystemStatistics(self, label: syscode_t) -> int: ...
    def getSyncedTimestamp(self) -> int: ...
    def addNodeFeatures(self, features: int) -> orvo_error_t: ...
    def getNodeFeatures(self) -> list[int]: ...
    def join(self, sid: int = 0, link: link_t = ..., timeout: int = 5000) -> orvo_error_t: ...
    def nodeHasFeature(self, din: int, feature: int) -> bool: ...
    def setAcceptRequestsLevel(self, policy_level: accept_request_policy_t) -> None: ...
    def setDiscoveryState(self, mode: discovery_state_t) -> None: ...
    def setDDOPolicy(self, policy: ddo_policy_t) -> orvo_error_t: ...
    def setOptions(self, option: option_t, val: int) -> orvo_error_t: ...
    def unbindNetwork(self) -> orvo_error_t: ...
    @overload
    def map(self, din: int) -> orvo_error_t: ...
    @overload
    def map(self, din: int, link: link_t, uri: str) -> orvo_error_t: ...
    @overload
    def map(self, din: int, link: link_t, uri: str, securityKey: str) -> orvo_error_t: ...
    def remove(self, din: int) -> orvo_error_t: ...
    def locate(self, din: int, timeout: int = 1000, ttl: int = 10) -> orvo_error_t: ...
    def discovery(self) -> orvo_error_t: ...
    def discoveryLink(self, link: link_t) -> orvo_error_t: ...
    def discoverySid(self, sid: int) -> orvo_error_t: ...
    def sendStatus(self, din: int) -> orvo_error_t: ...
    def availablesPull(self, din: int) -> tuple[orvo_error_t, int]: ...
    def pull(self, din: int) -> tuple[orvo_error_t, Optional[DDO]]: ...
    def pullPayload(self, din: int) -> tuple[orvo_error_t, Optional[int], Optional[bytes]]: ...
    def push(self, din: int, ddo: DDO) -> orvo_error_t: ...
    def use(self, din: int, rx_queue_size: int = 0, retry: int = 3, timeout: int = 1000) -> bool: ...
    def end(self, din: int) -> bool: ...
    def send(self, din: int, data: ReadableBuffer, timeout: int = 1000, retry: int = 3) -> int: ...
    def received(self, din: int) -> int: ...
    def receive(self, din: int) -> bytes: ...
    def listTypesets(self) -> list[int]: ...
    def frisbeeDPERF(
        self, din: int, packets: int = 10, block_size: int = 1048576, sender_trip_period: int = 0
    ) -> orvo_error_t: ...
    def getFrisbeeResultDPERF(self) -> dperf_info_result: ...
    def frisbeeICMP(self, din: int, timeout: int, retry: int) -> orvo_error_t: ...
    def setEventHandler(self, event: IOrvoApiEvent) -> None: ...
    def ddoPayloadAsString(self, ddo: DDO) -> str: ...
    def ddoPayloadAsCString(self, ddo: DDO) -> str: ...
    def ddoPayloadAsHex(self, ddo: DDO, max_bytes: int = 0) -> str: ...
    @overload
    def storeConfiguration(self, path: str) -> bool: ...
    @overload
    def storeConfiguration(self, depot: Optional[_Depot]) -> bool: ...
    @overload
    def loadConfiguration(self, path: str) -> bool: ...
    @overload
    def loadConfiguration(self, depot: Optional[_Depot]) -> bool: ...
    def getLocateResult(self) -> Optional[_LocateResult]: ...
    def getSid(self) -> int: ...
    def getDin(self) -> int: ...
    def getNodeStatus(self, din: int) -> Optional[node_info_t]: ...
    def setDeliveryFailureHandler(self, handler: Optional[Callable[[int, DDO, str], object]]) -> None: ...
    def getDeliveryStatistics(self) -> _DeliveryStatistics: ...
    def getPeerStatistics(self) -> list[_PeerStatistics]: ...
    def getNodeStatistics(self) -> _NodeStatistics: ...
    def serveMetrics(self, address: str = "127.0.0.1:0") -> int: ...
    def stopMetrics(self) -> None: ...

def route_to_logging(enable: bool = True) -> None:
    """With True, the texts the library prints go to the logging logger "pyorvoiot" instead of
    standard output and standard error: diagnostics (such as "Opened channel ...") at INFO,
    errors at WARNING, one record per text without its final newline, emitted on the thread
    that printed but never while the engine holds its lock. With False they go back to the
    standard streams, as they also do from interpreter exit on."""
