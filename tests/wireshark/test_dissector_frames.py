"""The Wireshark dissector over a capture file written from the protocol's layout tables:
every message class and typeset variant in both directions of a connection, cut into TCP
segments at every kind of place (inside the connection header, inside a typeset, inside a
header, inside a payload, several frames in one segment), a connection header with a wrong
checksum, an announced payload beyond what nodes accept, and discovery beacons."""
import random
import struct
import tempfile
from pathlib import Path

import pytest

import orvo_wire as w

PORT = 47999
A = (1 << 48) | 0x123456789A  # full DINs with temporal parts
B = (2 << 48) | 0xABCDEF
SID = (9 << 48) | 0x42
CLIENT, SERVER = ("192.0.2.1", 40001), ("192.0.2.2", PORT)


def hex64(value):
    return f"0x{value:016x}"


def status_record():
    """A node status (72 bytes): power-on time, linked, lock, key, policies, identity."""
    return (struct.pack("<QIIB14sB", 1_700_000_000_000, 2, 0, 4, bytes(range(1, 15)), 7)
            + struct.pack("<QQBB6sqB7s", SID, B, 1, 3, bytes(6), -25, 1, bytes(7)))


def client_frames():
    """Frames from the connecting node, each with the fields it must decode to."""
    return [
        (w.usr(0x0010, A, B, 1000, b"abc", flags=1),
         {"orvo.origin": hex64(A), "orvo.destination": hex64(B), "orvo.timestamp": "1000",
          "orvo.payload_length": "3", "orvo.flags.ack": "1", "orvo.payload": "61:62:63"}),
        (w.usr(0x8001, A, B, 1001, struct.pack("<Q", A)), {"orvo.ping.requester": hex64(A)}),
        (w.usr(0x8004, A, B, 1002), {"orvo.payload_length": "0", "orvo.flags.ack": "0"}),
        (w.ats(0x800A, A, B, 1003), {"orvo.timestamp": "1003"}),
        (w.ats(0x800C, A, B, 1004), {"orvo.destination": hex64(B)}),
        (w.dsr(0x8009, A, SID, b"10.0.0.5:4242\0"),
         {"orvo.origin": hex64(A), "orvo.sid": hex64(SID), "orvo.dsr.length": "14",
          "orvo.dsr.address": "10.0.0.5:4242"}),
        (w.dsr(0x8007, A, SID), {"orvo.sid": hex64(SID), "orvo.dsr.length": "0"}),
        (w.lct(0x8002, A, B, 1005, A, B | 1, 10, 0xFFFFFFFF, 12, 0b100),
         {"orvo.requester": hex64(A), "orvo.lct.target": hex64(B | 1), "orvo.ttl": "10",
          "orvo.lct.path_rate": "4294967295", "orvo.lct.path_delay": "12", "orvo.lct.link_mask": "0x00000004"}),
        (w.net(0x800F, A, B, 1006, 0x0102030405060708), {"orvo.sid": "0x0102030405060708"}),
        (w.lck(0x8010, A, B, b"12345"), {"orvo.lck.length": "5", "orvo.payload": "31:32:33:34:35",
                                          "orvo.destination": hex64(B)}),
        (w.dpf(0x8018, A, B, 1007, 4000), {"orvo.dpf.size": "4000"}),
        (w.dpf(0x801A, A, B, 1008, 0), {"orvo.dpf.size": "0"}),
        (w.stream(0x7FFB, A, B, 1009, 3, 0), {"orvo.stream.id": "3", "orvo.stream.sequence": "0"}),
        (w.stream(0x7FFC, A, B, 1010, 3, 1, bytes(range(256)) * 8, flags=1),
         {"orvo.stream.id": "3", "orvo.stream.sequence": "1", "orvo.payload_length": "2048", "orvo.flags.ack": "1"}),
        (w.stream(0x7FFE, A, B, 1011, 3, 2), {"orvo.stream.sequence": "2", "orvo.flags.ack": "0"}),
        (w.sys_message(0x8014, A, B, 1012, 0xDEADBEEF, flags=1),
         {"orvo.sys.value": "0xdeadbeef", "orvo.flags.ack": "1"}),
        (w.ack(A, B, 1013), {"orvo.ack.check": "0x4dfe"}),
        (w.ftc(0x8016, A, B, 1014, A, SID, 5, 77),
         {"orvo.requester": hex64(A), "orvo.sid": hex64(SID), "orvo.ttl": "5", "orvo.ftc.request_id": "77"}),
        (w.usr(0x0011, A, B, 1015, bytes(5000)), {"orvo.payload_length": "5000"}),
        (w.usr(0x7FFA, A, B, 1016, b"z"), {"orvo.payload": "7a"}),
    ]


def server_frames():
    """Frames from the accepting node (no connection header in this direction)."""
    probe = struct.pack("<6Q", 11, 0, 13, 14, 15, 16)
    return [
        (w.sys_message(0x8013, B, A, 2000, 1), {"orvo.features": "0x00000001"}),
        (w.usr(0x8005, B, A, 2001, status_record()),
         {"orvo.payload_length": "72", "orvo.status.sid": hex64(SID), "orvo.status.din": hex64(B),
          "orvo.status.accept_request_policy": "7", "orvo.status.ddo_policy": "1",
          "orvo.status.discovery_state": "3", "orvo.status.linked": "2", "orvo.status.sklen": "4",
          "orvo.status.ocap_net": "-25", "orvo.status.net_in_sync": "1"}),
        (w.usr(0x7FFF, B, A, 2002, struct.pack("<Q", A)), {"orvo.origin": hex64(B)}),
        (w.ats(0x800B, B, A, 2003), {"orvo.timestamp": "2003"}),
        (w.lct(0x8003, B, A, 2004, A, B, 9, 5000, 3, 0b100), {"orvo.lct.path_rate": "5000"}),
        (w.net(0x800E, B, A, 2005, SID), {"orvo.sid": hex64(SID)}),
        (w.lck(0x8011, B, A), {"orvo.lck.length": "0"}),
        (w.dpf(0x8019, B, A, 2006, 1416), {"orvo.dpf.size": "1416"}),
        (w.stream(0x7FFD, B, A, 2007, 3, 1), {"orvo.stream.sequence": "1"}),
        (w.sys_message(0x8008, B, A, 2008, 0), {"orvo.sys.value": "0x00000000"}),
        (w.ack(B, A, 2009), {"orvo.ack.check": "0x4dfe"}),
        (w.ftc(0x8017, B, A, 2010, A, SID, 4, 77), {"orvo.ftc.request_id": "77"}),
        (w.usr(0x801B, B, A, 2011, probe),
         {"orvo.probe.sender_first_timestamp": "11", "orvo.probe.remote_pkt_counter": "15",
          "orvo.probe.remote_data_counter": "16"}),
    ]


def random_cuts(length, rng):
    """Segment ends cutting the bytes into pieces of 1 to 1460 bytes, small ones often."""
    cuts, position = [], 0
    while True:
        position += rng.choice([1, 2, 3, 7, 19, 40, 41, 300, 1460])
        if position >= length:
            return cuts
        cuts.append(position)


@pytest.fixture(scope="module")
def capture():
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(scratch) / "frames.pcap"
        write_capture(path)
        yield path


def write_capture(path):
    writer = w.CaptureWriter(path)
    rng = random.Random(18)
    main = writer.connection(CLIENT, SERVER)
    outgoing = w.auth_header(SID, A) + b"".join(frame for frame, _ in client_frames())
    incoming = b"".join(frame for frame, _ in server_frames())
    main.send("client", outgoing, cuts=random_cuts(len(outgoing), rng))
    main.send("server", incoming, cuts=random_cuts(len(incoming), rng))

    # A connection header with a wrong checksum, then an acknowledgement with another check value.
    wrong = writer.connection(("192.0.2.1", 40002), SERVER)
    wrong.send("client", w.auth_header(SID, A, checksum=0x1234) + w.ack(A, B, 1, check=0))

    # A header announcing 2 GiB: decoded as far as it goes, never waited for. A lock answer
    # carrying a payload, which receivers drop.
    odd = writer.connection(("192.0.2.1", 40003), SERVER)
    odd.send("client", w.auth_header(SID, A))
    odd.send("server", w.lck(0x8011, B, A, b"xyz") + w.usr(0x0010, B, A, 1, b"")[:26] + struct.pack("<I", 1 << 31)
             + bytes(6) + bytes(100))

    writer.udp("192.0.2.1", 50000, "192.0.2.255", 9999, w.beacon(w.dsr(0x8007, A, 0)))
    writer.udp("192.0.2.2", 50001, "192.0.2.255", 9999, w.beacon(w.dsr(0x8008, B, SID)))
    writer.udp("192.0.2.1", 50000, "192.0.2.255", 9999, w.beacon(w.dsr(0x8009, A, SID, b"192.0.2.1:47999\0")))
    writer.udp("192.0.2.1", 50000, "192.0.2.255", 9999, w.dsr(0x8007, A, 0))  # too short to be a beacon
    writer.udp("192.0.2.1", 50000, "192.0.2.255", 9999, w.dsr(0x8009, A, SID, b"x" * 250)[:255])  # cut off
    writer.udp("192.0.2.1", 50000, "192.0.2.255", 9999, w.beacon(w.dsr(0x8012, A, SID)))  # not discovery
    writer.close()


def items_from(packets, source, destination):
    """The dissector's items of one direction of a connection, in order."""
    def sent(p, end, host, port):
        return p.values.get(f"ip.{end}") == [host] and p.values.get(f"tcp.{end}port") == [str(port)]

    return [item for p in packets if sent(p, "src", *source) and sent(p, "dst", *destination) for item in p.items]


def check_frames(items, expected):
    assert [item.get("orvo.typeset") for item in items] == [f"0x{frame[0] | frame[1] << 8:04x}"
                                                            for frame, _ in expected]
    for item, (frame, fields) in zip(items, expected):
        typeset = frame[0] | frame[1] << 8
        assert item.get("orvo.class") == str(w.class_of(typeset)), item.title
        assert item.size == len(frame), item.title
        for name, value in fields.items():
            assert item.get(name) == value, (item.title, name)


@pytest.mark.parametrize("two_pass", [True, False], ids=["two-pass", "one-pass"])
def test_every_class_decodes_with_its_fields_wherever_the_segments_end(capture, two_pass):
    packets = w.decode(capture, PORT, two_pass)
    w.assert_decoded_cleanly(packets)

    client = items_from(packets, CLIENT, SERVER)
    header = client[0]
    assert header.title == "Connection header"
    assert (header.get("orvo.auth.sid"), header.get("orvo.auth.din"), header.get("orvo.auth.protocol"),
            header.get("orvo.auth.features"), header.get("orvo.auth.checksum.good")) \
        == (hex64(SID), hex64(A), "3", "0x00000001", "1")
    check_frames(client[1:], client_frames())
    check_frames(items_from(packets, SERVER, CLIENT), server_frames())


def test_problems_are_reported_where_they_are(capture):
    packets = w.decode(capture, PORT)
    flagged = {p.number: sorted(n for n in p.values if n in (
        "orvo.auth.bad_checksum", "orvo.oversized", "orvo.lck.answer_payload", "orvo_beacon.short",
        "orvo_beacon.truncated", "orvo_beacon.typeset", "orvo.ack.unexpected_check")) for p in packets}
    flagged = {number: names for number, names in flagged.items() if names}

    wrong = [p for p in packets if p.values.get("tcp.srcport") == ["40002"] and p.items]
    assert len(wrong) == 1
    assert wrong[0].items[0].get("orvo.auth.checksum") == "0x1234"
    assert wrong[0].items[0].get("orvo.auth.checksum.good") == "0"
    assert wrong[0].items[1].get("orvo.typeset") == "0x8012"  # the frames behind it still decode

    odd = [p for p in packets if p.values.get("tcp.dstport") == ["40003"] and p.items]
    assert len(odd) == 1
    assert [item.get("orvo.typeset") for item in odd[0].items] == ["0x8011", "0x0010"]
    assert odd[0].items[1].get("orvo.payload_length") == str(1 << 31)

    beacons = [p for p in packets if p.beacons]
    short, cut_off, not_discovery = beacons[3:]
    assert short.value("udp.length") == str(8 + 26)
    assert cut_off.beacons[0].get("orvo.dsr.length") == "250"
    assert not_discovery.beacons[0].get("orvo.typeset") == "0x8012"
    assert flagged == {wrong[0].number: ["orvo.ack.unexpected_check", "orvo.auth.bad_checksum"],
                       odd[0].number: ["orvo.lck.answer_payload", "orvo.oversized"],
                       short.number: ["orvo_beacon.short"], cut_off.number: ["orvo_beacon.truncated"],
                       not_discovery.number: ["orvo_beacon.typeset"]}


def test_beacons_decode_as_discovery_frames(capture):
    beacons = [p.beacons[0] for p in w.decode(capture, PORT) if p.beacons][:3]
    assert [(b.get("orvo.typeset"), b.get("orvo.origin"), b.get("orvo.sid"), b.get("orvo.dsr.length"))
            for b in beacons] == [("0x8007", hex64(A), hex64(0), "0"), ("0x8008", hex64(B), hex64(SID), "0"),
                                  ("0x8009", hex64(A), hex64(SID), "16")]
    assert beacons[2].get("orvo.dsr.address") == "192.0.2.1:47999"
    assert [b.size for b in beacons] == [255, 255, 255]
