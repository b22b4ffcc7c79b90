"""Script view of the module: names, enumerations, value records and DDO objects."""
import pytest

import pyorvoiot as orvo

ENUMS = {
    "orvo_error_t": [
        ("ERROR_NONE", 0), ("ERROR_CORE_ALREADY_INITIALIZED", 1), ("ERROR_CORE_STOPPED", 2),
        ("ERROR_CANNOT_INITIALIZE", 3), ("ERROR_CANNOT_CREATE_NODE", 4), ("ERROR_DIN_ALREADY_EXIST", 5),
        ("ERROR_CANNOT_MAP_NODE", 6), ("ERROR_INVALID_USER_TYPESET", 7), ("ERROR_SEND_DDO", 8),
        ("ERROR_NO_DDO_PRESENT", 9), ("ERROR_DIN_UNKNOWN", 10), ("ERROR_CHANNEL_FAILURE", 11),
        ("ERROR_ATS_NOT_SYNCED", 12), ("ERROR_DISCOVERY_DISABLED", 13), ("ERROR_POLICY_STRICT_ENABLED", 14),
        ("ERROR_INVALID_DME", 15), ("ERROR_THREADS_ALREADY_STARTED", 16), ("ERROR_NOT_IMPLEMENTED", 17),
        ("ERROR_TX_QUEUE_FULL", 18), ("ERROR_UNKNOWN", 21),
    ],
    "link_t": [
        ("_LINK_NONE", 0), ("_LINK_ORVO", 1), ("_LINK_INET4", 2), ("_LINK_BLE", 4), ("_LINK_MQTT5", 5),
        ("_LINK_UART", 6), ("_LINK_LORA", 3), ("_LINK_ZIGBEE", 7), ("_LINK_RAW", 8), ("MAX_LINKS", 10),
    ],
    "performs_mode_t": [("PERFORM_CORE_THREAD", 0), ("PERFORM_CORE_NO_THREAD", 1)],
    "discovery_state_t": [
        ("discovery_off", 0), ("discovery_sender_only", 1), ("discovery_receiver_only", 2), ("discovery_full", 3),
    ],
    "ddo_policy_t": [
        ("ddo_policy_skip_on_failure", 0), ("ddo_policy_retry_on_failure", 1),
        ("ddo_policy_exponential_backoff_retry_on_failure", 2),
    ],
    "option_t": [
        ("option_set_ddo_rx_buffer_size", 0), ("option_set_ddo_tx_buffer_size", 1), ("option_set_rt_buffer_size", 2),
        ("option_set_max_ddo_retry", 3), ("option_enable_auto_route_on_push_failure", 4),
        ("option_set_route_timeout", 5), ("option_set_route_ttl", 6), ("option_set_packet_status_queue_size", 7),
        ("option_set_fetch_timeout", 8),
    ],
    "accept_request_policy_t": [
        ("trust_none", 0), ("trust_mapped_only", 1), ("trust_mapped_and_same_network", 3),
        ("trust_mapped_and_routed", 5), ("trust_mapped_and_routed_and_same_network", 7), ("trust_all", 255),
    ],
    "stream_type": [("STREAM_OPEN", 0), ("STREAM_DATA", 1), ("STREAM_CLOSE", 2)],
    "syscode_t": [
        ("___undefined", 0), ("_cor_dme_sended", 1), ("_cor_dme_received", 2), ("_cor_dme_routed", 3),
        ("_cor_rx_buffer_count", 4), ("_cor_tx_buffer_count", 5), ("_cor_rx_buffer_size", 6),
        ("_cor_tx_buffer_size", 7), ("_ats_delta_avg", 8), ("_ats_sync_counter", 9), ("_ats_msg_decoded", 10),
        ("_ats_msg_encoded", 11),
    ],
}


def test_module_docstring():
    assert orvo.__doc__ == "Python bindings for liborvo.a v0.22.0 (Orvo-IoT SDK)"


@pytest.mark.parametrize("enum_name", list(ENUMS))
def test_enumeration_members_values_and_order(enum_name):
    enum = getattr(orvo, enum_name)
    assert [(name, int(member)) for name, member in enum.__members__.items()] == ENUMS[enum_name]
    for name, value in ENUMS[enum_name]:
        member = getattr(enum, name)
        assert getattr(orvo, name) is member  # exported into the module namespace, same object
        assert enum(value) == member
        assert hash(member) == hash(enum(value))


def test_enumerations_are_registered_before_classes_in_order():
    names = [n for n in vars(orvo) if not n.startswith("__")]
    order = list(ENUMS) + ["dperf_info_result", "node_info_t", "node_network_info_t", "feature_rq_t",
                           "InterfaceInfo", "DDO"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)


def test_link_gaps():
    assert int(orvo._LINK_LORA) == 3
    assert 9 not in [int(m) for m in orvo.link_t.__members__.values()]
    assert int(orvo.MAX_LINKS) == 10 and int(orvo.trust_all) == 255


def test_records_not_constructible_except_feature_request():
    for cls in (orvo.node_info_t, orvo.dperf_info_result, orvo.node_network_info_t, orvo.InterfaceInfo):
        with pytest.raises(TypeError):
            cls()
    assert repr(orvo.feature_rq_t()) == "<pyorvoiot.feature_rq_t>"


def test_ddo_constructors_and_text_form():
    assert orvo.DDO(5).getTypeset() == 5
    empty = orvo.DDO()
    assert empty.getPayloadSize() == 0 and empty.payload_bytes() == b"" and empty.payload_hex() == ""
    assert repr(orvo.DDO(7)) == "<pyorvoiot.DDO typeset=7 origin=0 timestamp=0 size=0>"
    with pytest.raises(TypeError):
        orvo.DDO(70000)


def test_ddo_payload_from_bytes_and_buffers():
    d = orvo.DDO(1)
    assert d.setPayload(b"\x01\xab\x00\xff") == 4
    assert d.getPayloadAsBinary() == d.payload_bytes() == b"\x01\xab\x00\xff"
    assert d.payload_hex(2) == "01ab..."
    for limit in (0, 4, 10):
        assert d.payload_hex(limit) == "01ab00ff"
    assert d.setPayload(bytearray(b"xyz")) == 3 and d.payload_hex(3) == "78797a"
    assert d.setPayload(memoryview(b"12345678").cast("I")) == 8  # item size 4 times 2 items
    d.allocatePayload(4)
    assert d.appendPayloadData(b"ab") == 2
    assert d.appendPayloadData(bytearray(b"cdef")) == 2  # clipped to the room left
    assert d.payload_text() == "abcd"


def test_ddo_buffer_must_be_one_dimensional():
    import array
    d = orvo.DDO(1)
    two_d = memoryview(bytes(6)).cast("B", shape=[2, 3])
    for method in (d.setPayload, d.appendPayloadData):
        with pytest.raises(ValueError, match="Expected 1-D buffer"):
            method(two_d)
    assert d.setPayload(array.array("H", [1, 2])) == 4


def test_payload_text_is_strict_utf8():
    d = orvo.DDO(1)
    d.setPayload("héllo".encode())
    assert d.payload_text() == "héllo"
    d.setPayload(b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        d.payload_text()
