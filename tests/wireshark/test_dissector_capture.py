"""The Wireshark dissector over real traffic: two node processes, each in a network namespace
of its own on one bridged test subnet, map each other and exchange a data object (which
starts the clock exchange), status requests and answers, ping probes, a 64 KiB object and an
object the other way, then broadcast a discovery request, its answer and a join request,
while dumpcap records the first host's link. Every TCP byte must be decoded into the
connection header or frames with the right class and fields, with nothing malformed."""
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

import orvo_wire as w
from subnet import Subnet, child_env, free_tcp_port

NODE = os.path.join(os.environ.get("ORVO_TEST_BIN_DIR", ""), "orvo_node")
WAIT = 15.0
SID = 1 << 48
A, B = 1 << 48, 2 << 48
INET4 = 2


def hex64(value):
    return f"0x{value:016x}"


class Node:
    """The orvo_node program in a namespace, driven over its standard input: one "@R" reply
    per command, "@E" lines for events."""

    def __init__(self, netns):
        self.proc = subprocess.Popen(["ip", "netns", "exec", netns, NODE], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=child_env())
        self.replies = queue.Queue()
        self.events = queue.Queue()
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        assert self._reply() == ["ready"], self.transcript()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            if line.startswith("@R "):
                self.replies.put(line[3:].split())
            elif line.startswith("@E "):
                self.events.put(line[3:].split())

    def _reply(self):
        try:
            return self.replies.get(timeout=WAIT)
        except queue.Empty:
            raise AssertionError(f"no reply in time\n{self.transcript()}") from None

    def transcript(self):
        return "\n".join(self.lines)

    def call(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self._reply()

    def ok(self, command):
        reply = self.call(command)
        assert reply[:1] == ["0"], f"{command}: {reply}\n{self.transcript()}"
        return reply

    def wait_event(self, name):
        """The fields of the next event called name; earlier events of other names are passed."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                event = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if event[0] == name:
                return event[1:]
        raise AssertionError(f"no {name} event in time\n{self.transcript()}")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


class Capture:
    """dumpcap recording one interface of a namespace into a file. dumpcap says it captures
    before it does, takes packets from the kernel in batches and drops a pending batch when
    stopped; so datagrams with a marker are sent to the interface from another host until one
    has been written to the file, once before the traffic and once after it."""

    def __init__(self, netns, interface, path, marker_source, marker_address):
        self.path = path
        self.marker_source = marker_source
        self.marker_address = marker_address
        self.markers = 0
        self.proc = subprocess.Popen(["ip", "netns", "exec", netns, "dumpcap", "-i", interface, "-w", str(path)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=child_env())
        self.messages = []
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self.drain()
        except AssertionError:
            self.stop()
            raise

    def _read(self):
        for line in self.proc.stderr:
            self.messages.append(line)

    def drain(self):
        """Returns once everything sent so far is in the file."""
        self.markers += 1
        marker = f"orvo-capture-marker-{self.markers}".encode()
        send = f"import socket, sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto({marker!r}, (sys.argv[1], 9))"
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            subprocess.run(["ip", "netns", "exec", self.marker_source, "/usr/bin/python3", "-c", send,
                            self.marker_address], check=True, timeout=10, env=child_env())
            time.sleep(0.2)
            if self.path.exists() and marker in self.path.read_bytes():
                return
        raise AssertionError("the capture file did not catch up: " + "".join(self.messages))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def subnet():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if shutil.which("ip") is None or shutil.which("dumpcap") is None:
        pytest.skip("the ip tool or dumpcap is missing")
    hosts = Subnet(2)
    yield hosts
    hosts.close()


def start_node(netns, address, port, din, peer_din, peer):
    node = Node(netns)
    try:
        node.ok(f"driver {INET4} {address}:{port}")
        node.ok(f"init {SID >> 48} {din >> 48}")
        node.ok(f"map {peer_din} {INET4} {peer}")
        node.ok("perform")
    except AssertionError:
        node.close()
        raise
    return node


def exchange(a, b, a_port):
    """The traffic the capture must hold; every step waits for its effect at the other end."""
    a.ok(f"push {B} 5 0a0b0c")  # the first object starts the clock exchange and waits for it
    assert b.wait_event("ddoReceived") == ["3", "5", str(A)]
    b.ok(f"pull {A}")
    a.ok(f"fetch {B}")
    assert a.wait_event("nodeStateReceived") == [str(B)]
    b.ok(f"sendstatus {A}")
    assert a.wait_event("nodeStateReceived") == [str(B)]
    a.ok(f"ping {B}")
    assert a.wait_event("frisbeeReceived") == [str(B)]
    a.ok("option 1 70000")  # room in the transmit budget for 64 KiB
    a.ok(f"pushfill {B} 7 65536 3")
    assert b.wait_event("ddoReceived") == ["65536", "7", str(A)]
    b.ok(f"pulldigest {A}")
    b.ok(f"push {A} 6 ff")
    assert a.wait_event("ddoReceived") == ["1", "6", str(B)]

    b.ok("discoverystate 3")
    a.ok("discoverystate 3")
    a.ok(f"discovery {INET4}")
    assert a.wait_event("networkDiscovered") == [str(B), str(SID), str(INET4)]
    a.ok(f"joinbeacon {INET4} {SID}")


def tcp_directions(packets, ports):
    """Packets carrying TCP data by direction (source, destination), retransmissions left out."""
    directions = {}
    for p in packets:
        if "tcp.len" not in p.values or int(p.value("tcp.len")) == 0:
            continue
        if "tcp.analysis.retransmission" in p.values:
            continue
        source = (p.value("ip.src"), int(p.value("tcp.srcport")))
        destination = (p.value("ip.dst"), int(p.value("tcp.dstport")))
        if source[1] in ports or destination[1] in ports:
            directions.setdefault((source, destination), []).append(p)
    return directions


def frames_by_typeset(packets):
    found = {}
    for p in packets:
        for item in p.items:
            if item.title != "Connection header":
                found.setdefault(int(item.get("orvo.typeset"), 16), []).append(item)
    return found


def check_connections(packets, ports, node_of):
    """Every byte of every direction is covered by the dissector's items; the connecting side
    starts with a sound connection header naming its node, the accepting side sends none."""
    directions = tcp_directions(packets, ports)
    assert directions
    for (source, destination), carrying in directions.items():
        items = [item for p in carrying for item in p.items]
        assert sum(int(p.value("tcp.len")) for p in carrying) == sum(item.size for item in items), \
            (source, destination)
        headers = [item for item in items if item.title == "Connection header"]
        if source[1] in ports:
            assert headers == [], (source, destination)
            continue
        assert items[0] is headers[0] and len(headers) == 1, (source, destination)
        fields = {name: headers[0].get(f"orvo.auth.{name}") for name in ("sid", "din", "protocol", "checksum.good")}
        assert fields == {"sid": hex64(SID), "din": hex64(node_of[source[0]]), "protocol": "3",
                          "checksum.good": "1"}
        assert int(headers[0].get("orvo.auth.features"), 16) & 1
        for item in items[1:]:
            assert item.get("orvo.class") == str(w.class_of(int(item.get("orvo.typeset"), 16))), item.title


def check_frames(found):
    for typeset in (0x800A, 0x800B, 0x800C, 0x8004, 0x8005, 0x8001, 0x7FFF, 0x8013, 0x0005, 0x0006, 0x0007):
        assert typeset in found, f"no frame of typeset 0x{typeset:04x}: {sorted(hex(t) for t in found)}"
    first = found[0x0005][0]
    assert (first.get("orvo.origin"), first.get("orvo.destination"), first.get("orvo.payload_length"),
            first.get("orvo.payload")) == (hex64(A), hex64(B), "3", "0a:0b:0c")
    large = found[0x0007][0]
    assert (large.get("orvo.payload_length"), large.size) == ("65536", 36 + 65536)
    answer = found[0x8005][0]
    assert (answer.get("orvo.origin"), answer.get("orvo.status.din"), answer.get("orvo.status.sid")) \
        == (hex64(B), hex64(B), hex64(SID))
    assert found[0x8001][0].get("orvo.ping.requester") == hex64(A)
    assert (found[0x7FFF][0].get("orvo.origin"), found[0x7FFF][0].get("orvo.destination")) == (hex64(B), hex64(A))
    assert int(found[0x8013][0].get("orvo.features"), 16) & 1


def check_beacons(packets, a_address):
    beacons = [(p, p.beacons[0]) for p in packets if p.beacons]
    assert all(p.value("udp.dstport") == "9999" and b.size == 255 for p, b in beacons)
    seen = {(b.get("orvo.typeset"), b.get("orvo.origin"), b.get("orvo.sid")) for _, b in beacons}
    assert {("0x8007", hex64(A), hex64(0)), ("0x8008", hex64(B), hex64(SID)), ("0x8009", hex64(A), hex64(SID))} <= seen
    joins = [b for _, b in beacons if b.get("orvo.typeset") == "0x8009"]
    assert joins[0].get("orvo.dsr.address") == a_address


def test_real_exchange_decodes_completely(subnet):
    ports = (free_tcp_port(), free_tcp_port())
    addresses = (Subnet.address(0), Subnet.address(1))
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(scratch) / "exchange.pcapng"
        capture = Capture(subnet.host(0), "eth0", path, subnet.host(1), addresses[0])
        try:
            a = start_node(subnet.host(0), addresses[0], ports[0], A, B, f"{addresses[1]}:{ports[1]}")
            try:
                b = start_node(subnet.host(1), addresses[1], ports[1], B, A, f"{addresses[0]}:{ports[0]}")
                try:
                    exchange(a, b, ports[0])
                finally:
                    b.close()
            finally:
                a.close()
            capture.drain()
        finally:
            capture.stop()

        port_list = f"{ports[0]},{ports[1]}"
        packets = w.decode(path, port_list)
        single_pass = w.decode(path, port_list, two_pass=False)

    w.assert_decoded_cleanly(packets)
    w.assert_decoded_cleanly(single_pass)
    assert [[item.title for item in p.items] for p in packets] == [[item.title for item in p.items]
                                                                   for p in single_pass]
    check_connections(packets, ports, {addresses[0]: A, addresses[1]: B})
    check_frames(frames_by_typeset(packets))
    check_beacons(packets, f"{addresses[0]}:{ports[0]}")
