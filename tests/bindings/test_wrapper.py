"""OrvoWrapper seen from one script: its methods and signatures, argument conversion, results
as enumeration members, node setup from a JSON file, the payload text helpers and the
version text. The process hosts one node; every test ends it again, so none depends on
another's state."""
import gc
import json
import re
import socket
import weakref

import pytest

import orvo_testhooks as hooks
import pyorvoiot as orvo
from script_node import free_tcp_port

ERR = "pyorvoiot.orvo_error_t"
# Method, then the parameters and result of each overload, in registration order.
SIGNATURES = [
    ("getActiveInterfaces", [("", "List[str]")]),
    ("listSystemInterfaces", [("", "List[pyorvoiot.InterfaceInfo]")]),
    ("doInit", [("sid: int, din: int", ERR)]),
    ("doPerform", [("mode: pyorvoiot.performs_mode_t", ERR)]),
    ("doEnd", [("", ERR)]),
    ("doReset", [("", ERR)]),
    ("getVersion", [("", "str")]),
    ("getInfos", [("", "str")]),
    ("errorToString", [("arg0: pyorvoiot.orvo_error_t", "str")]),
    ("listAvailableDrivers", [("", "str")]),
    ("enableDriver", [("link: pyorvoiot.link_t, driver: str", ERR)]),
    ("setupNode", [("sid: int, din: int, link: pyorvoiot.link_t, uri: str", ERR), ("setupFilePath: str", ERR)]),
    ("getStatus", [("", "pyorvoiot.node_info_t")]),
    ("status", [("din: int", ERR)]),
    ("fetch", [("din: int, opts: int", ERR)]),
    ("listNodes", [("", "List[pyorvoiot.node_network_info_t]")]),
    ("getAllNodes", [("sid: int", "List[int]")]),
    ("doStatisticsReset", [("", "bool")]),
    ("getSystemStatistics", [("label: pyorvoiot.syscode_t", "int")]),
    ("getSyncedTimestamp", [("", "int")]),
    ("addNodeFeatures", [("features: int", ERR)]),
    ("getNodeFeatures", [("", "List[int]")]),
    ("join", [("sid: int = 0, link: pyorvoiot.link_t = <link_t._LINK_NONE: 0>, timeout: int = 5000", ERR)]),
    ("nodeHasFeature", [("din: int, feature: int", "bool")]),
    ("setAcceptRequestsLevel", [("policy_level: pyorvoiot.accept_request_policy_t", "None")]),
    ("setDiscoveryState", [("mode: pyorvoiot.discovery_state_t", "None")]),
    ("setDDOPolicy", [("policy: pyorvoiot.ddo_policy_t", ERR)]),
    ("setOptions", [("option: pyorvoiot.option_t, val: int", ERR)]),
    ("unbindNetwork", [("", ERR)]),
    ("map", [("din: int", ERR), ("din: int, link: pyorvoiot.link_t, uri: str", ERR),
             ("din: int, link: pyorvoiot.link_t, uri: str, securityKey: str", ERR)]),
    ("remove", [("din: int", ERR)]),
    ("locate", [("din: int, timeout: int = 1000, ttl: int = 10", ERR)]),
    ("discovery", [("", ERR)]),
    ("discoveryLink", [("link: pyorvoiot.link_t", ERR)]),
    ("discoverySid", [("sid: int", ERR)]),
    ("sendStatus", [("din: int", ERR)]),
    ("availablesPull", [("din: int", f"Tuple[{ERR}, int]")]),
    ("pull", [("din: int", "tuple")]),
    ("pullPayload", [("din: int", "tuple")]),
    ("push", [("din: int, ddo: pyorvoiot.DDO", ERR)]),
    ("use", [("din: int, rx_queue_size: int = 0, retry: int = 3, timeout: int = 1000", "bool")]),
    ("end", [("din: int", "bool")]),
    ("send", [("din: int, data: bytes, timeout: int = 1000, retry: int = 3", "int"),
              ("din: int, data: buffer, timeout: int = 1000, retry: int = 3", "int")]),
    ("received", [("din: int", "int")]),
    ("receive", [("din: int", "bytes")]),
    ("listTypesets", [("", "List[int]")]),
    ("frisbeeDPERF", [("din: int, packets: int = 10, block_size: int = 1048576, sender_trip_period: int = 0", ERR)]),
    ("getFrisbeeResultDPERF", [("", "pyorvoiot.dperf_info_result")]),
    ("frisbeeICMP", [("din: int, timeout: int, retry: int", ERR)]),
    ("setEventHandler", [("event: pyorvoiot.IOrvoApiEvent", "None")]),
    ("ddoPayloadAsString", [("ddo: pyorvoiot.DDO", "str")]),
    ("ddoPayloadAsCString", [("ddo: pyorvoiot.DDO", "str")]),
    ("ddoPayloadAsHex", [("ddo: pyorvoiot.DDO, max_bytes: int = 0", "str")]),
    # Persistence, after every method of the original table.
    ("storeConfiguration", [("path: str", "bool"), ("depot: object", "bool")]),
    ("loadConfiguration", [("path: str", "bool"), ("depot: object", "bool")]),
    # The path figures of the last locate answer.
    ("getLocateResult", [("", "object")]),
    # The node's own identifiers and the status a peer last reported.
    ("getSid", [("", "int")]),
    ("getDin", [("", "int")]),
    ("getNodeStatus", [("din: int", "object")]),
    ("setDeliveryFailureHandler", [("handler: object", "None")]),
    ("getDeliveryStatistics", [("", "dict")]),
    # The node's figures and its metrics endpoint.
    ("getPeerStatistics", [("", "list")]),
    ("getNodeStatistics", [("", "dict")]),
    ("serveMetrics", [("address: str = '127.0.0.1:0'", "int")]),
    ("stopMetrics", [("", "None")]),
]
U64 = 2**64


def signatures(name):
    doc = getattr(orvo.OrvoWrapper, name).__doc__
    return re.findall(r"^(?:\d+\. )?" + name + r"\(self: pyorvoiot\.OrvoWrapper(?:, )?(.*)\) -> (.*)$", doc, re.M)


def test_methods_are_registered_in_order_with_their_signatures():
    public = [name for name in vars(orvo.OrvoWrapper) if not name.startswith("_")]
    assert public == [name for name, _ in SIGNATURES]
    for name, expected in SIGNATURES:
        assert signatures(name) == expected, name
    assert orvo.OrvoWrapper.__init__.__doc__.startswith(
        "__init__(self: pyorvoiot.OrvoWrapper, config: Optional[str] = None, "
        "eventHandler: pyorvoiot.IOrvoApiEvent = None) -> None")
    names = list(vars(orvo))
    assert names.index("IOrvoApiEvent") < names.index("OrvoWrapper")


def test_constructor_arguments():
    handler = orvo.IOrvoApiEvent()
    for wrapper in (orvo.OrvoWrapper("any text", handler), orvo.OrvoWrapper(config=None, eventHandler=None)):
        assert wrapper.getVersion() == "0.22.0"
        wrapper.doEnd()
    with pytest.raises(TypeError):
        orvo.OrvoWrapper(None, object())
    with pytest.raises(TypeError):
        orvo.OrvoWrapper(5)


def test_keyword_arguments_and_the_positional_only_error_text(w):
    data = orvo.DDO(1)
    data.setPayload(b"\x01\x02\x03")
    assert w.ddoPayloadAsHex(ddo=data, max_bytes=2) == "0102..."
    assert w.map(din=9, link=orvo._LINK_INET4, uri="127.0.0.1:1", securityKey="k") == orvo.ERROR_NONE
    assert w.errorToString(orvo.ERROR_UNKNOWN) == "Unknown error"
    with pytest.raises(TypeError):
        w.errorToString(code=orvo.ERROR_UNKNOWN)


@pytest.mark.parametrize("call", [
    lambda w: w.doInit(-1, 1),
    lambda w: w.doInit(1, U64),
    lambda w: w.status(U64),
    lambda w: w.status(1.0),
    lambda w: w.fetch(1, 65536),
    lambda w: w.fetch(1, -1),
    lambda w: w.setOptions(orvo.option_set_max_ddo_retry, 2**32),
    lambda w: w.setOptions(orvo.option_set_max_ddo_retry, -1),
    lambda w: w.setOptions(9, 1),
    lambda w: w.addNodeFeatures(2**32),
    lambda w: w.nodeHasFeature(1, -1),
    lambda w: w.map(U64, orvo._LINK_INET4, "127.0.0.1:1"),
    lambda w: w.enableDriver(2, "127.0.0.1:1"),
    lambda w: w.ddoPayloadAsHex(orvo.DDO(1), -1),
    lambda w: w.push(1, None),
    lambda w: w.locate(U64),
    lambda w: w.locate(1, 2**31),
    lambda w: w.locate(1, 10, -2**31 - 1),
    lambda w: w.getAllNodes(-1),
], ids=["sid<0", "din=2^64", "status 2^64", "status float", "opts 2^16", "opts<0", "val 2^32", "val<0",
        "option as int", "feature 2^32", "feature<0", "map 2^64", "link as int", "max_bytes<0", "ddo None",
        "locate 2^64", "timeout 2^31", "ttl<-2^31", "sid<0 for all nodes"])
def test_unconvertible_arguments_raise_type_error(w, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(w)


def test_results_are_enumeration_members(w):
    results = [w.doInit(1, 3), w.map(5), w.remove(77), w.status(1), w.setDDOPolicy(orvo.ddo_policy_retry_on_failure),
               w.addNodeFeatures(1), w.unbindNetwork(), w.sendStatus(77), w.discovery(), w.doReset(), w.doEnd()]
    assert all(type(r) is orvo.orvo_error_t for r in results)
    assert results[2] == orvo.ERROR_DIN_UNKNOWN and results[7] == orvo.ERROR_DIN_UNKNOWN


def test_options(w):
    assert w.setOptions(orvo.option_set_max_ddo_retry, 100) == orvo.ERROR_NONE
    assert w.setOptions(option=orvo.option_set_fetch_timeout, val=2**32 - 1) == orvo.ERROR_NONE
    assert w.setOptions(orvo.option_t(9), 1) == orvo.ERROR_UNKNOWN


def test_status_and_fetch_tell_whether_the_registry_knows_the_node(w):
    assert w.status(2 << 48) == orvo.ERROR_DIN_UNKNOWN
    assert w.fetch(2 << 48, 0) == orvo.ERROR_DIN_UNKNOWN
    assert w.map(2, orvo._LINK_INET4, "127.0.0.1:1") == orvo.ERROR_NONE
    assert w.status(2 << 48) == orvo.ERROR_NONE
    assert w.fetch(2 << 48, 7) == orvo.ERROR_NONE
    assert w.status(2) == orvo.ERROR_DIN_UNKNOWN  # not completed
    assert w.remove(2) == orvo.ERROR_NONE
    assert w.status(2 << 48) == orvo.ERROR_DIN_UNKNOWN


def test_local_state_accessors(w):
    assert w.getActiveInterfaces() == [] and w.listSystemInterfaces() == []
    assert w.pullPayload(5) == (orvo.ERROR_NO_DDO_PRESENT, None, None)
    assert w.pull(5) == (orvo.ERROR_NO_DDO_PRESENT, None)
    assert w.availablesPull(5) == (orvo.ERROR_DIN_UNKNOWN, 0)
    assert w.doStatisticsReset() is True
    assert w.addNodeFeatures(2) == orvo.ERROR_NONE and 2 in w.getNodeFeatures()
    status = w.getStatus()
    assert isinstance(status, orvo.node_info_t) and len(status.skey) == 14
    assert repr(status) == f"<pyorvoiot.node_info_t linked={status.linked} net_in_sync=false>"
    w.setDiscoveryState(orvo.discovery_receiver_only)
    assert w.getStatus().discovery_state == int(orvo.discovery_receiver_only)
    assert w.discovery() == orvo.ERROR_DISCOVERY_DISABLED
    assert w.discoverySid(1) == orvo.ERROR_DISCOVERY_DISABLED
    w.setAcceptRequestsLevel(orvo.trust_all)
    assert w.getStatus().accept_request_policy == 255


def test_identity_version_and_the_status_of_nodes_that_never_reported(w):
    assert orvo.__version__ == w.getVersion() == "0.22.0"
    assert (w.getSid(), w.getDin()) == (0, 0)
    assert w.doInit(3, 7) == orvo.ERROR_NONE
    assert (w.getSid(), w.getDin()) == (3 << 48, 7 << 48)
    assert w.getNodeStatus(2) is None and w.getNodeStatus(2 << 48) is None
    assert w.map(2, orvo._LINK_INET4, "127.0.0.1:1") == orvo.ERROR_NONE
    # Known, by its number or in full, but silent so far: an all-zero record.
    for din in (2, 2 << 48):
        record = w.getNodeStatus(din)
        assert isinstance(record, orvo.node_info_t)
        assert (record.power_on_time, record.linked, record.accept_request_policy, record.skey) == \
            (0, 0, orvo.trust_none, bytes(14))
    assert w.remove(2) == orvo.ERROR_NONE and w.getNodeStatus(2) is None
    with pytest.raises(TypeError):
        w.getNodeStatus(-1)


# ---- node setup from a file ----

def setup_file(tmp_path, content):
    path = tmp_path / "node.json"
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    return str(path)


def good(drivers, sid=1, din=1):
    return {"sid": sid, "din": din, "drivers": drivers}


SETUP_CASES = [
    ("not json", "{sid: 1", orvo.ERROR_UNKNOWN),
    ("empty file", "", orvo.ERROR_UNKNOWN),
    ("array", [1, 2], orvo.ERROR_INVALID_DME),
    ("no sid", {"din": 1, "drivers": []}, orvo.ERROR_INVALID_DME),
    ("sid text", {"sid": "1", "din": 1, "drivers": []}, orvo.ERROR_INVALID_DME),
    ("no din", {"sid": 1, "drivers": []}, orvo.ERROR_INVALID_DME),
    ("din null", {"sid": 1, "din": None, "drivers": []}, orvo.ERROR_INVALID_DME),
    ("no drivers", {"sid": 1, "din": 1}, orvo.ERROR_INVALID_DME),
    ("drivers object", {"sid": 1, "din": 1, "drivers": {"link": 2}}, orvo.ERROR_INVALID_DME),
    # The shape is checked before any driver is read.
    ("shape before drivers", {"sid": "x", "din": 1, "drivers": [{"link": "2", "uri": "u"}]}, orvo.ERROR_INVALID_DME),
    ("sid no integer can hold", good([], sid=1e30), orvo.ERROR_INVALID_DME),
    ("no drivers listed", good([]), orvo.ERROR_NONE),
    ("entries without link or uri, or not objects, are skipped",
     good([{"link": 2}, {"uri": "127.0.0.1:1"}, 5, "x", [2, "u"]]), orvo.ERROR_NONE),
    ("booleans are numbers", good([{"link": True, "uri": "x"}, {"link": False, "uri": "x"}]), orvo.ERROR_NONE),
    # A free loopback port stands in for PORT; link 2 is the IPv4 link, 4 one without a driver.
    ("float link truncated", good([{"link": 2.9, "uri": "127.0.0.1:PORT"}]), orvo.ERROR_NONE),
    ("float link truncated to a link without driver", good([{"link": 4.9, "uri": "x"}]), orvo.ERROR_UNKNOWN),
    ("link no link_t can hold is never cut", good([{"link": 2**32 + 2, "uri": "127.0.0.1:PORT"}]), orvo.ERROR_UNKNOWN),
    ("float link no link_t can hold", good([{"link": 1e30, "uri": "127.0.0.1:PORT"}]), orvo.ERROR_UNKNOWN),
    ("negative and float identifiers", good([], sid=-1, din=2.9), orvo.ERROR_NONE),
]


@pytest.mark.parametrize("content, expected", [(c, e) for _, c, e in SETUP_CASES], ids=[i for i, _, _ in SETUP_CASES])
def test_setup_file_results(w, tmp_path, content, expected):
    text = content if isinstance(content, str) else json.dumps(content)
    assert w.setupNode(setup_file(tmp_path, text.replace("PORT", str(free_tcp_port())))) == expected


def test_setup_file_that_cannot_be_read(w, tmp_path):
    assert w.setupNode(str(tmp_path / "missing.json")) == orvo.ERROR_UNKNOWN
    assert w.setupNode(str(tmp_path)) == orvo.ERROR_UNKNOWN


@pytest.mark.parametrize("entry, text", [
    ({"link": "2", "uri": "127.0.0.1:1"}, "type must be number, but is string"),
    ({"link": None, "uri": "127.0.0.1:1"}, "type must be number, but is null"),
    ({"link": 2, "uri": 5}, "type must be string, but is number"),
])
def test_setup_file_driver_of_the_wrong_type_raises(w, tmp_path, entry, text):
    with pytest.raises(RuntimeError, match=text):
        w.setupNode(setup_file(tmp_path, good([entry])))


def test_setup_file_starts_a_listening_driver(w, tmp_path):
    port = free_tcp_port()
    path = setup_file(tmp_path, good([{"link": 2, "uri": f"127.0.0.1:{port}"}, {"link": 2}]))
    assert w.setupNode(path) == orvo.ERROR_NONE
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
    assert w.doEnd() == orvo.ERROR_NONE
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


def test_setup_with_arguments(w):
    port = free_tcp_port()
    assert w.setupNode(1, 4, orvo._LINK_INET4, f"127.0.0.1:{port}") == orvo.ERROR_NONE
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
    assert w.setupNode(sid=1, din=4, link=orvo._LINK_BLE, uri="x") == orvo.ERROR_UNKNOWN


# ---- payload text and version text ----

def payload(data):
    d = orvo.DDO(1)
    d.setPayload(data)
    return d


@pytest.mark.parametrize("max_bytes, text", [(2, "01ab..."), (0, "01ab00ff"), (4, "01ab00ff"), (10, "01ab00ff")])
def test_payload_as_hex(w, max_bytes, text):
    assert w.ddoPayloadAsHex(payload(b"\x01\xab\x00\xff"), max_bytes) == text


def test_payload_as_text(w):
    assert w.ddoPayloadAsString(payload("grüße".encode())) == "grüße"
    assert w.ddoPayloadAsCString(payload(b"abc")) == "abc\0"
    assert w.ddoPayloadAsString(orvo.DDO(1)) == "" and w.ddoPayloadAsCString(orvo.DDO(1)) == "\0"
    assert w.ddoPayloadAsHex(orvo.DDO(1)) == ""
    for convert in (w.ddoPayloadAsString, w.ddoPayloadAsCString):
        with pytest.raises(UnicodeDecodeError):
            convert(payload(b"ok\xff"))


def test_infos_text(w):
    infos = w.getInfos()
    assert re.fullmatch(r"Version: 0\.22\.0 \| Build: .+\nGNU libstdc\+\+ - \d{8}\nLinux\n(.*)", infos, re.S)
    assert infos.endswith("\nLinux\n" + w.listAvailableDrivers())


def test_infos_text_is_cut_to_the_buffer():
    long_text = hooks.format_infos("7" * 300, "build")
    assert long_text == "Version: " + "7" * 246
    assert hooks.format_infos("1", "b" * 240) == "Version: 1 | Build: " + "b" * 235
    assert hooks.format_infos("1", "x") == "Version: 1 | Build: x"


# ---- lifetimes ----

def test_the_wrapper_keeps_the_constructor_handler_and_pushed_objects_alive(tmp_path):
    handler = orvo.IOrvoApiEvent()
    handler_ref = weakref.ref(handler)
    wrapper = orvo.OrvoWrapper(None, handler)
    data = orvo.DDO(5)
    data_ref = weakref.ref(data)
    assert wrapper.push(5, data) in (orvo.ERROR_DIN_UNKNOWN, orvo.ERROR_NONE)
    del handler, data
    gc.collect()
    assert handler_ref() is not None and data_ref() is not None
    wrapper.doEnd()
    del wrapper
    gc.collect()
    assert handler_ref() is None and data_ref() is None


def test_set_event_handler_keeps_only_the_latest_handler_alive(w):
    first, second = orvo.IOrvoApiEvent(), orvo.IOrvoApiEvent()
    refs = [weakref.ref(first), weakref.ref(second)]
    w.setEventHandler(first)
    w.setEventHandler(second)
    del first, second
    gc.collect()
    assert refs[0]() is None and refs[1]() is not None
