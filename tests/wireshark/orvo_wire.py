"""Wire images of the node protocol written from its layout tables (independently of the
library and of the dissector), a writer of small capture files, and a reader of what tshark
makes of a capture with the dissector loaded."""
import os
import struct
import subprocess
import xml.etree.ElementTree as ElementTree

SOURCE = os.environ.get("ORVO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DISSECTOR = os.path.join(SOURCE, "tools", "wireshark", "orvo.lua")
TSHARK_LIMIT = 120  # seconds for one tshark run over a capture

# Message classes as the frame layer numbers them.
USR, ATS, DSR, LCT, NET, LCK, DPF, STREAM, SYS, ACK, FTC = range(11)


def class_of(typeset):
    """The class a typeset is decoded as; the first rule that matches wins."""
    rules = [
        (lambda t: 0x800A <= t <= 0x800D, ATS),
        (lambda t: t in (0x8007, 0x8009), DSR),
        (lambda t: t in (0x8002, 0x8003), LCT),
        (lambda t: t in (0x800E, 0x800F), NET),
        (lambda t: t in (0x8010, 0x8011), LCK),
        (lambda t: 0x8018 <= t <= 0x801A, DPF),
        (lambda t: t == 0x8012, ACK),
        (lambda t: 0x7FFB <= t <= 0x7FFE, STREAM),
        (lambda t: t in (0x8016, 0x8017), FTC),
        (lambda t: t < 0x8000, USR),
        (lambda t: t in (0x8001, 0x8004, 0x8005, 0x801B), USR),
    ]
    return next((cls for test, cls in rules if test(typeset)), SYS)


def crc16_en13757(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x3D65) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc ^ 0xFFFF


def auth_header(sid, din, features=1, checksum=None):
    head = struct.pack("<QQIBBBB", sid, din, features, 0, 0, 3, 0)
    value = crc16_en13757(head) if checksum is None else checksum
    return head + struct.pack("<H", value) + bytes(14)


def _prefix(typeset, origin, destination, timestamp):
    return struct.pack("<HQQQ", typeset, origin, destination, timestamp)


def usr(typeset, origin, destination, timestamp, payload=b"", flags=0):
    return _prefix(typeset, origin, destination, timestamp) + struct.pack("<IIH", len(payload), 0, flags) + payload


def ats(typeset, origin, destination, timestamp):
    return _prefix(typeset, origin, destination, timestamp) + bytes(8)


def dsr(typeset, origin, sid, payload=b""):
    if typeset == 0x8007:
        return struct.pack("<HQQIHBB", typeset, origin, sid, 0, 0, len(payload), 0) + payload
    head = struct.pack("<HQQBB", typeset, origin, sid, len(payload), 0)
    return head + (b"" if typeset == 0x8009 else bytes(6)) + payload


def lct(typeset, origin, destination, timestamp, requester, target, ttl, rate, delay, mask):
    return _prefix(typeset, origin, destination, timestamp) + struct.pack("<QQBIII", requester, target, ttl, rate,
                                                                          delay, mask)


def net(typeset, origin, destination, timestamp, sid):
    return _prefix(typeset, origin, destination, timestamp) + struct.pack("<Q", sid)


def lck(typeset, origin, destination, payload=b""):
    return struct.pack("<HQQB", typeset, origin, destination, len(payload)) + payload


def dpf(typeset, origin, destination, timestamp, size):
    return _prefix(typeset, origin, destination, timestamp) + struct.pack("<I", size) + bytes(size)


def stream(typeset, origin, destination, timestamp, stream_id, sequence, payload=b"", flags=0):
    head = _prefix(typeset, origin, destination, timestamp)
    if typeset == 0x7FFC:
        return head + struct.pack("<IIIH", stream_id, sequence, len(payload), flags) + payload
    return head + struct.pack("<IIH", stream_id, sequence, flags)


def sys_message(typeset, origin, destination, timestamp, value, flags=0):
    return _prefix(typeset, origin, destination, timestamp) + struct.pack("<IH", value, flags)


def ack(origin, destination, timestamp, check=0x4DFE):
    return _prefix(0x8012, origin, destination, timestamp) + struct.pack("<H", check)


def ftc(typeset, origin, destination, timestamp, requester, sid, ttl, request_id):
    return _prefix(typeset, origin, destination, timestamp) + struct.pack("<QQBB", requester, sid, ttl, request_id)


def beacon(frame):
    """A discovery datagram: the frame zero-filled to 255 bytes."""
    return frame + bytes(255 - len(frame))


class CaptureWriter:
    """A pcap file of raw IPv4 packets: TCP connections (handshake, then data segments cut as
    asked) and UDP datagrams."""

    def __init__(self, path):
        self.file = open(path, "wb")
        self.file.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 101))
        self.time = 1_700_000_000.0

    def close(self):
        self.file.close()

    def _packet(self, data):
        self.time += 0.001
        seconds = int(self.time)
        self.file.write(struct.pack("<IIII", seconds, int((self.time - seconds) * 1e6), len(data), len(data)))
        self.file.write(data)

    @staticmethod
    def _ip(src, dst, protocol, body):
        def address(text):
            return bytes(int(part) for part in text.split("."))

        return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0, 0x4000, 64, protocol, 0, address(src),
                           address(dst)) + body

    def udp(self, src, sport, dst, dport, payload):
        self._packet(self._ip(src, dst, 17, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload))

    def connection(self, client, server):
        return TcpConnection(self, client, server)


class TcpConnection:
    SYN, ACK, PSH = 0x02, 0x10, 0x08

    def __init__(self, writer, client, server):
        self.writer = writer
        self.ends = {"client": client, "server": server}
        self.seq = {"client": 1000, "server": 5000}
        self._segment("client", self.SYN, b"")
        self.seq["client"] += 1
        self._segment("server", self.SYN | self.ACK, b"")
        self.seq["server"] += 1
        self._segment("client", self.ACK, b"")

    def _segment(self, side, flags, payload):
        other = "server" if side == "client" else "client"
        (src, sport), (dst, dport) = self.ends[side], self.ends[other]
        ack = self.seq[other] if flags & self.ACK else 0
        tcp = struct.pack("!HHIIBBHHH", sport, dport, self.seq[side], ack, 5 << 4, flags, 65535, 0, 0)
        self.writer._packet(self.writer._ip(src, dst, 6, tcp + payload))
        self.seq[side] += len(payload)

    def send(self, side, data, cuts=()):
        """Sends the bytes from one side as segments ending at the given offsets and at the end."""
        start = 0
        for end in list(cuts) + [len(data)]:
            self._segment(side, self.ACK | self.PSH, data[start:end])
            start = end


def tshark(capture, ports, *args):
    """Runs tshark with the dissector over a capture file; its standard output."""
    argv = ["tshark", "-n", "-X", f"lua_script:{DISSECTOR}", "-o", f"orvo.tcp_ports:{ports}", "-r", str(capture),
            *args]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=TSHARK_LIMIT,
                          env={k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")})
    assert done.returncode == 0, f"{argv}:\n{done.stderr}"
    assert "Lua" not in done.stderr, done.stderr
    return done.stdout


class Decoded:
    """One item of the dissector (a frame, a connection header or a beacon): its title, its
    size and its fields (name -> shown values, in order, nested items included)."""

    def __init__(self, element):
        self.title = element.get("showname")
        self.size = int(element.get("size"))
        self.fields = {}
        for field in element.iter("field"):
            self.fields.setdefault(field.get("name"), []).append(field.get("show"))

    def get(self, name):
        values = self.fields.get(name, [])
        assert len(values) == 1, f"{name}: {values} in {self.fields}"
        return values[0]


class Packet:
    """A packet: the dissector's items in it (channel frames, connection headers, beacons) and
    every field of the whole packet (name -> shown values)."""

    def __init__(self, element):
        self.values = {}
        for field in element.iter("field"):
            self.values.setdefault(field.get("name"), []).append(field.get("show"))
        self.number = int(self.values["frame.number"][0])
        tops = element.findall("proto")
        self.items = [Decoded(p) for p in tops if p.get("name") == "orvo"]
        self.beacons = [Decoded(p) for p in tops if p.get("name") == "orvo_beacon"]

    def value(self, name):
        values = self.values.get(name, [])
        assert len(values) == 1, f"{name}: {values} in packet {self.number}"
        return values[0]


def assert_decoded_cleanly(packets):
    """No packet is malformed and the dissector raised no error while decoding."""
    for packet in packets:
        assert "_ws.malformed" not in packet.values, f"packet {packet.number} is malformed"
        assert "_ws.lua.error" not in packet.values, f"packet {packet.number}: {packet.values.get('_ws.expert.message')}"


def decode(capture, ports, two_pass=True):
    """Every packet of the capture as tshark's dissection tree shows it."""
    out = tshark(capture, ports, *(["-2"] if two_pass else []), "-T", "pdml")
    return [Packet(p) for p in ElementTree.fromstring(out).iter("packet")]
