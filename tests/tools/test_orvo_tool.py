"""The orvo command-line tool driven as an operator drives it: a node that `orvo run --json`
runs from a setup file answers the tool's ping, status, probe and push from other processes on
loopback, and its events come out as JSON lines; every command has its help; wrong usage,
setup failures, silence and refusals end with their documented exit codes; discovery lists a
network across a subnet of namespaces, where a node also joins a master's network; locate and
fetch-all work along a line of three nodes; a file crosses between two tool processes over a
stream; and a node's state survives a restart and carries its network."""
import hashlib
import json
import os
import queue
import shutil
import signal
import subprocess
import threading

import pytest

from child_end import check_end, sanitizer_report
from subnet import Subnet, child_env, free_tcp_port

TOOL = os.environ["ORVO_TOOL"]
WAIT = 30  # seconds for any one tool call, and for any one line of a running node
SID = 1 << 48
PEER = 2 << 48
TOOL_DIN = 65534 << 48  # the tool's own node unless --din or --setup says otherwise
INET4 = 2
EXIT_OK, EXIT_USAGE, EXIT_SETUP, EXIT_NO_ANSWER, EXIT_LIBRARY = 0, 2, 3, 4, 5
COMMANDS = ["run", "discover", "ping", "probe", "status", "push", "join", "create-network", "leave", "locate",
            "nodes", "send-file", "receive-file", "dashboard"]
TEMPORAL = (1 << 48) - 1


def orvo(*args, netns=None):
    argv = [TOOL, *map(str, args)]
    if netns:
        argv = ["ip", "netns", "exec", netns, *argv]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=WAIT, env=child_env())
    assert not sanitizer_report(done.stderr), sanitizer_report(done.stderr)
    return done


def json_lines(text):
    return [json.loads(line) for line in text.splitlines()]


def write_setup(path, din, port, sid=1, host="127.0.0.1"):
    path.write_text(json.dumps({"sid": sid, "din": din, "drivers": [{"link": INET4, "uri": f"{host}:{port}"}]}))
    return path


class RunningNode:
    """`orvo run SETUP --json ...` in a process of its own; every line it prints is parsed as
    JSON as it comes (a line that is not JSON is kept as {"unparsable": line})."""

    def __init__(self, setup, *options, netns=None):
        argv = [TOOL, "run", str(setup), "--json", *options]
        if netns:
            argv = ["ip", "netns", "exec", netns, *argv]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
        self.records = []
        self.arrived = queue.Queue()
        self.stderr = []
        self.stderr_reader = threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True)
        self.stdout_reader = threading.Thread(target=self._read, daemon=True)
        self.stdout_reader.start()
        self.stderr_reader.start()
        self.started = self.wait_for(lambda r: r.get("event") == "started")

    def _read(self):
        for line in self.proc.stdout:
            try:
                record = json.loads(line)
            except ValueError:
                record = {"unparsable": line}
            self.records.append(record)
            self.arrived.put(record)

    def wait_for(self, match):
        """The first record from here on that match accepts."""
        while True:
            try:
                record = self.arrived.get(timeout=WAIT)
            except queue.Empty:
                raise AssertionError(f"no such record in time:\n{self.transcript()}") from None
            if match(record):
                return record

    def stop(self, sig=signal.SIGINT):
        """Stops the node with sig; its exit code, which must be 0, with nothing reported by a
        sanitizer."""
        self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=WAIT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(timeout=WAIT)
        # Its last lines may still be on their way through the readers.
        self.stdout_reader.join(WAIT)
        self.stderr_reader.join(WAIT)
        check_end("orvo run", code, "".join(self.stderr))
        return code

    def transcript(self):
        return "\n".join(map(str, self.records)) + "\n" + "".join(self.stderr)

    def events(self, name):
        return [r for r in self.records if r.get("event") == name]


@pytest.fixture
def peer_port():
    return free_tcp_port()


@pytest.fixture
def trusting_peer(tmp_path, peer_port):
    """Node 2, accepting requests from any node and pulling what arrives."""
    node = RunningNode(write_setup(tmp_path / "peer.json", 2, peer_port), "--accept", "all", "--pull",
                       "--show-bytes", "64")
    yield node
    if node.proc.poll() is None:
        node.stop()


def stop_cleanly(node, sig=signal.SIGINT):
    """Stops the node: exit 0, every line JSON, the last one saying which signal stopped it."""
    assert node.stop(sig) == EXIT_OK, node.transcript()
    assert not [r for r in node.records if "unparsable" in r], node.transcript()
    assert node.records[-1] == {"event": "stopped", "signal": signal.Signals(sig).name}


def error_line(result):
    """The tool's own error, after whatever the library printed on standard error."""
    lines = result.stderr.splitlines()
    assert lines and lines[-1].startswith("orvo: "), result.stderr
    return lines[-1]


def ok_records(result):
    assert result.returncode == EXIT_OK, result.stdout + result.stderr
    return json_lines(result.stdout)


# ---- help and usage ----

@pytest.mark.parametrize("command", ["", *COMMANDS])
def test_every_command_has_help_with_the_exit_codes(command):
    result = orvo(*([command] if command else []), "--help")
    assert result.returncode == EXIT_OK, result.stderr
    usage = f"Usage: orvo {command} [OPTIONS]" if command else "Usage: orvo [OPTIONS] SUBCOMMAND"
    assert usage in result.stdout
    assert "Exit codes:" in result.stdout and "4  timeout" in result.stdout


USAGE_ERRORS = [
    ("no command", []),
    ("unknown command", ["frobnicate"]),
    ("ping without a DIN", ["ping"]),
    ("DIN that is no number", ["ping", "two"]),
    ("peer without a port", ["ping", "2", "--peer", "2=127.0.0.1"]),
    ("setup file and identity together", ["status", "--setup", "SETUP", "--din", "3"]),
    ("push without payload", ["push", "2", "--typeset", "1"]),
    ("push with two payloads", ["push", "2", "--typeset", "1", "--data", "a", "--hex", "00"]),
    ("push without typeset", ["push", "2", "--data", "a"]),
    ("system typeset", ["push", "2", "--typeset", "32768", "--data", "a"]),
    ("typeset of a ping answer", ["push", "2", "--typeset", "32767", "--data", "a"]),
    ("odd hex digits", ["push", "2", "--typeset", "1", "--hex", "abc"]),
    ("payload file that is missing", ["push", "2", "--typeset", "1", "--file", "MISSING", "--peer", "127.0.0.1:1"]),
    ("run without setup file", ["run"]),
    ("unknown trust level", ["run", "SETUP", "--accept", "sometimes"]),
    ("unknown discovery state", ["run", "SETUP", "--discovery", "loud"]),
    ("unknown link in a mapping", ["run", "SETUP", "--map", "2=warp:127.0.0.1:1"]),
    ("probe without packets", ["probe", "2", "--packets", "0"]),
    ("peer with no DIN for a command that names none", ["status", "--peer", "127.0.0.1:1"]),
    ("create-network without a state file", ["create-network"]),
    ("leave without a state file", ["leave"]),
    ("join a network that is no number", ["join", "--network", "five"]),
    ("locate without a DIN", ["locate"]),
    ("locate beyond 255 hops", ["locate", "3", "--ttl", "256"]),
    ("nodes without a SID", ["nodes"]),
    ("send-file without a file", ["send-file", "2"]),
    ("send-file of a file that is missing", ["send-file", "2", "MISSING", "--peer", "127.0.0.1:1"]),
    ("receive-file without a file", ["receive-file"]),
    ("receive-file from a node that is no number", ["receive-file", "out", "--from", "x"]),
    ("status attached to an address that is no HOST:PORT", ["status", "--attach", "nowhere"]),
    ("dashboard without --http", ["dashboard"]),
    ("dashboard on an address that is no HOST:PORT", ["dashboard", "--http", "here"]),
    ("dashboard attached and joining", ["dashboard", "--http", "0", "--attach", "127.0.0.1:1", "--join", "1"]),
    ("dashboard read more often than every 100 ms", ["dashboard", "--http", "0", "--interval", "10"]),
]


@pytest.mark.parametrize("argv", [a for _, a in USAGE_ERRORS], ids=[i for i, _ in USAGE_ERRORS])
def test_wrong_usage_exits_with_2_and_says_why(tmp_path, argv):
    setup = write_setup(tmp_path / "node.json", 1, free_tcp_port())
    args = [str(setup) if a == "SETUP" else str(tmp_path / "missing") if a == "MISSING" else a for a in argv]
    result = orvo(*args)
    assert result.returncode == EXIT_USAGE, result.stdout + result.stderr
    assert result.stdout == "" and result.stderr.strip()


# ---- setup failures ----

SETUP_FAILURES = [
    ("missing file", None, "cannot read the setup file"),
    ("not JSON", "{sid: 1", "cannot read the setup file"),
    ("wrong shape", [1, 2], "is not an object with a numeric"),
    ("driver of the wrong type", {"sid": 1, "din": 1, "drivers": [{"link": "2", "uri": "x"}]},
     "type must be number, but is string"),
    ("link without a driver", {"sid": 1, "din": 1, "drivers": [{"link": 4, "uri": "x"}]}, "Unknown error (code 21)"),
]


@pytest.mark.parametrize("content, message", [(c, m) for _, c, m in SETUP_FAILURES],
                         ids=[i for i, _, _ in SETUP_FAILURES])
@pytest.mark.parametrize("command", [["run"], ["status", "--setup"]])
def test_setup_failures_exit_with_3(tmp_path, command, content, message):
    path = tmp_path / "node.json"
    if content is not None:
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    result = orvo(*command, path)
    assert result.returncode == EXIT_SETUP, result.stdout + result.stderr
    assert result.stderr.startswith("orvo: ") and message in result.stderr
    assert result.stdout == ""


def test_identity_the_driver_refuses_exits_with_3():
    result = orvo("status", "--listen", "no-port-here")
    assert result.returncode == EXIT_SETUP, result.stderr
    assert "listening on no-port-here" in result.stderr


# ---- against a running node ----

def test_ping_status_and_probe_against_a_running_node(trusting_peer, peer_port):
    assert trusting_peer.started == {"event": "started", "sid": SID, "din": PEER}
    peer = f"127.0.0.1:{peer_port}"

    pings = ok_records(orvo("ping", 2, "--peer", peer, "--count", 2, "--interval", 10, "--json"))
    assert [(r["result"], r["din"], r["seq"]) for r in pings[:2]] == [("reply", PEER, 1), ("reply", PEER, 2)]
    assert all(r["time_ms"] > 0 for r in pings[:2])
    assert pings[2] == {"result": "ping", "din": PEER, "sent": 2, "answered": 2}

    (status,) = ok_records(orvo("status", 2, "--peer", f"2={peer}", "--json"))
    assert status["result"] == "status" and status["node"] == "peer"
    assert (status["sid"], status["din"], status["accept_request_policy"]) == (SID, PEER, 255)

    (probe,) = ok_records(orvo("probe", 2, "--peer", peer, "--packets", 10, "--block", 1024, "--json"))
    assert (probe["packets_counted"], probe["bytes_counted"]) == (10, 10 * 1024)

    stop_cleanly(trusting_peer)
    # Each command's node connected, was accepted and agreed clocks with the peer.
    assert len(trusting_peer.events("dinAccepted")) == 3
    assert {r["din"] for r in trusting_peer.events("dinAccepted")} == {TOOL_DIN}
    assert {r["din"] for r in trusting_peer.events("atsSyncCompleted")} == {TOOL_DIN}


def test_push_delivers_text_hex_and_file_payloads(trusting_peer, peer_port, tmp_path):
    peer = f"127.0.0.1:{peer_port}"
    blob = bytes((i * 37 + 11) % 256 for i in range(3000))
    (tmp_path / "blob").write_bytes(blob)
    pushes = [(7, ["--data", "hello tool"], {"text": "hello tool", "size": 10, "truncated": False}),
              (8, ["--hex", "00ff10"], {"hex": "00ff10", "size": 3, "truncated": False}),
              # Larger than the default transmit budget; the peer prints its first 64 bytes.
              (9, ["--file", tmp_path / "blob"], {"hex": blob[:64].hex(), "size": 3000, "truncated": True})]
    for typeset, payload, shown in pushes:
        (pushed,) = ok_records(orvo("push", 2, "--typeset", typeset, *payload, "--peer", peer, "--json"))
        assert (pushed["result"], pushed["din"], pushed["typeset"], pushed["size"]) == \
            ("pushed", PEER, typeset, shown["size"])
        arrival = trusting_peer.wait_for(lambda r: r.get("event") == "ddo")
        assert arrival == {"event": "ddo", "origin": TOOL_DIN, "typeset": typeset, **shown}

    stop_cleanly(trusting_peer, signal.SIGTERM)
    received = [(r["size"], r["typeset"], r["origin"]) for r in trusting_peer.events("ddoReceived")]
    assert received == [(10, 7, TOOL_DIN), (3, 8, TOOL_DIN), (3000, 9, TOOL_DIN)]


def test_human_readable_output(trusting_peer, peer_port):
    peer = f"127.0.0.1:{peer_port}"
    ping = orvo("ping", 2, "--peer", peer)
    assert ping.returncode == EXIT_OK, ping.stderr
    assert ping.stdout.startswith("reply din=2 seq=1 time_ms=")
    assert ping.stdout.splitlines()[-1] == "ping din=2 sent=1 answered=1"
    push = orvo("push", 2, "-t", 5, "--data", "line one\nline two", "--peer", peer)
    assert (push.returncode, push.stdout) == (EXIT_OK, "pushed din=2 typeset=5 size=17\n"), push.stderr
    stop_cleanly(trusting_peer)


def test_local_status_shows_the_node_and_the_nodes_it_knows(tmp_path):
    setup = write_setup(tmp_path / "node.json", 9, free_tcp_port(), sid=3)
    # Nothing connects to the peers: the local status only lists them.
    ports = free_tcp_port(), free_tcp_port()
    records = ok_records(orvo("status", "--setup", setup, "--peer", f"2=127.0.0.1:{ports[0]}", "--peer",
                              f"4=127.0.0.1:{ports[1]}", "--json"))
    local, *nodes = records
    assert (local["result"], local["node"], local["sid"], local["din"]) == ("status", "local", 3 << 48, 9 << 48)
    assert local["messages_sent"] == 0 and local["discovery_state"] == 1
    channels = {r["din"]: [c["address"] for c in r["channels"]] for r in nodes}
    assert channels == {2 << 48: [f"127.0.0.1:{ports[0]}"], 4 << 48: [f"127.0.0.1:{ports[1]}"]}


def test_a_peer_answers_only_a_node_it_maps_or_trusts(tmp_path, peer_port):
    mapped_port = free_tcp_port()
    peer_node = RunningNode(write_setup(tmp_path / "peer.json", 2, peer_port), "--map",
                            f"9=inet4:127.0.0.1:{mapped_port}")
    try:
        peer = f"127.0.0.1:{peer_port}"
        mapped = orvo("ping", 2, "--din", 9, "--listen", f"127.0.0.1:{mapped_port}", "--peer", peer, "--json")
        assert ok_records(mapped)[-1]["answered"] == 1
        stranger = ["--din", 10, "--peer", peer, "--timeout", 500]
        for command in (["ping", 2], ["status", 2], ["push", 2, "-t", 1, "--data", "x"]):
            result = orvo(*command, *stranger)
            assert result.returncode == EXIT_NO_ANSWER, (command, result.stdout, result.stderr)
            message = error_line(result)
            assert "node 2" in message and "maps" in message and "--accept all" in message
        stop_cleanly(peer_node)
    finally:
        if peer_node.proc.poll() is None:
            peer_node.stop()


@pytest.mark.parametrize("command", [["ping", 2], ["status", 2], ["push", 2, "-t", 1, "--data", "x"], ["probe", 2]])
def test_a_node_without_an_address_is_a_usage_error(command):
    result = orvo(*command, "--timeout", 500)
    assert result.returncode == EXIT_USAGE, result.stdout + result.stderr
    assert "node 2 has no address: give it with --peer" in error_line(result)


def test_an_object_the_node_gives_up_exits_with_5(peer_port):
    # Without a network identity the node sends nothing at all; the object is retried, then
    # given up, and no peer needs to be there.
    result = orvo("push", 2, "-t", 1, "--data", "x", "--sid", 0, "--peer", f"127.0.0.1:{peer_port}")
    assert result.returncode == EXIT_LIBRARY, result.stdout + result.stderr
    assert "was given up" in error_line(result)


# ---- discovery across namespaces ----

@pytest.fixture
def subnet():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if shutil.which("ip") is None:
        pytest.skip("the ip tool is missing")
    hosts = Subnet(2)
    yield hosts
    hosts.close()


def test_discover_lists_the_network_of_a_node_that_answers(subnet, tmp_path):
    setup = write_setup(tmp_path / "peer.json", 2, 4242, sid=5, host=Subnet.address(1))
    member = RunningNode(setup, "--discovery", "full", netns=subnet.host(1))
    asker = ["discover", "--listen", f"{Subnet.address(0)}:4242", "--json"]
    try:
        found = ok_records(orvo(*asker, "--timeout", 5000, netns=subnet.host(0)))
        assert found == [{"event": "networkDiscovered", "din": PEER, "sid": 5 << 48, "link": INET4}]
        stop_cleanly(member)
    finally:
        if member.proc.poll() is None:
            member.stop()
    silent = orvo(*asker, "--timeout", 1500, netns=subnet.host(0))
    assert silent.returncode == EXIT_NO_ANSWER and silent.stdout == ""
    assert "no network answered on link inet4" in silent.stderr


def test_join_leave_and_run_on_with_the_saved_state(subnet, tmp_path):
    master = RunningNode(write_setup(tmp_path / "master.json", 1, 4242, sid=5, host=Subnet.address(0)),
                         "--discovery", "full", netns=subnet.host(0))
    state = tmp_path / "member.state"
    member = ["--din", 2, "--listen", f"{Subnet.address(1)}:4242", "--state", state, "--json"]
    try:
        (joined,) = ok_records(orvo("join", *member, "--timeout", 25000, netns=subnet.host(1)))
        assert joined["result"] == "joined" and state.exists()
        assert joined["sid"] >> 48 == 5 and joined["sid"] & TEMPORAL != 0  # the master's network
        assert joined["din"] >> 48 == 2 and joined["din"] & TEMPORAL != 0
        assert joined["master"] >> 48 == 1
        connected = master.wait_for(lambda r: r.get("event") == "nodeConnectedToNetwork")
        assert connected["sid"] == joined["sid"] and connected["din"] == joined["master"]
        stop_cleanly(master)
    finally:
        if master.proc.poll() is None:
            master.stop()

    # The saved member runs on in the network it joined.
    again = RunningNode(write_setup(tmp_path / "unused.json", 9, 4242, host=Subnet.address(1)), "--state", state,
                        netns=subnet.host(1))
    assert again.started == {"event": "started", "sid": joined["sid"], "din": joined["din"], "state": "loaded"}
    stop_cleanly(again)
    (left,) = ok_records(orvo("leave", "--state", state, "--json", netns=subnet.host(1)))
    assert (left["result"], left["sid"] & TEMPORAL, left["din"]) == ("left", 0, 2 << 48)

    # With no master there, nobody takes the node up.
    alone = orvo("join", "--din", 3, "--listen", f"{Subnet.address(1)}:4242", "--timeout", 1500,
                 netns=subnet.host(1))
    assert alone.returncode == EXIT_NO_ANSWER and alone.stdout == ""
    assert "no master took the node up in time" in error_line(alone)


def test_create_network_run_with_it_and_leave_it(tmp_path):
    state = tmp_path / "node.state"
    port = free_tcp_port()
    (created,) = ok_records(orvo("create-network", "--sid", 3, "--din", 4, "--listen", f"127.0.0.1:{port}",
                                 "--state", state, "--json"))
    assert created["result"] == "network"
    assert created["sid"] >> 48 == 3 and created["sid"] & TEMPORAL != 0
    assert created["din"] >> 48 == 4 and created["din"] & TEMPORAL != 0

    node = RunningNode(write_setup(tmp_path / "node.json", 7, free_tcp_port()), "--state", state)
    assert node.started == {"event": "started", "sid": created["sid"], "din": created["din"], "state": "loaded"}
    stop_cleanly(node)
    left = orvo("leave", "--state", state)
    assert (left.returncode, left.stdout) == (EXIT_OK, "left sid=3 din=4\n"), left.stderr

    missing = orvo("leave", "--state", tmp_path / "missing.state")
    assert missing.returncode == EXIT_SETUP and "there is no saved state in" in error_line(missing)
    (tmp_path / "damaged.state").write_bytes(b"not a saved state")
    damaged = orvo("create-network", "--state", tmp_path / "damaged.state")
    assert damaged.returncode == EXIT_SETUP and "cannot load the node's state from" in error_line(damaged)


def test_a_node_keeps_its_unpulled_objects_across_a_restart(tmp_path, peer_port):
    setup, state = write_setup(tmp_path / "peer.json", 2, peer_port), tmp_path / "peer.state"
    node = RunningNode(setup, "--accept", "all", "--state", state)
    assert node.started["state"] == "new"
    peer = f"127.0.0.1:{peer_port}"
    for typeset, text in ((11, "kept one"), (12, "kept two")):
        ok_records(orvo("push", 2, "-t", typeset, "--data", text, "--peer", peer, "--json"))
    stop_cleanly(node)
    assert state.exists()

    # Restored, the objects are pulled at the start: they raise no event of their own.
    node = RunningNode(setup, "--state", state, "--pull")
    assert node.started == {"event": "started", "sid": SID, "din": PEER, "state": "loaded"}
    pulled = [node.wait_for(lambda r: r.get("event") == "ddo") for _ in range(2)]
    assert [(r["origin"], r["typeset"], r["text"]) for r in pulled] == \
        [(TOOL_DIN, 11, "kept one"), (TOOL_DIN, 12, "kept two")]
    stop_cleanly(node)


@pytest.fixture
def line_of_three(tmp_path):
    """B (2) and C (3) on loopback, mapping each other and accepting every node; the tool's node
    will be A, next to B only."""
    ports = {"B": free_tcp_port(), "C": free_tcp_port()}
    b = RunningNode(write_setup(tmp_path / "b.json", 2, ports["B"]), "--accept", "all", "--map",
                    f"3=inet4:127.0.0.1:{ports['C']}")
    c = RunningNode(write_setup(tmp_path / "c.json", 3, ports["C"]), "--accept", "all", "--map",
                    f"2=inet4:127.0.0.1:{ports['B']}")
    yield f"2=127.0.0.1:{ports['B']}", (b, c)
    for node in (b, c):
        if node.proc.poll() is None:
            node.stop()


def test_locate_a_node_two_hops_away_and_list_the_network(line_of_three):
    b_address, nodes = line_of_three
    (located,) = ok_records(orvo("locate", 3, "--peer", b_address, "--json"))
    assert (located["result"], located["din"], located["via"]) == ("located", 3 << 48, 2 << 48)
    assert located["link_mask"] == 1 << INET4 and located["path_rate"] > 0 and located["path_delay_ms"] >= 0
    text = orvo("locate", 3, "--peer", b_address)
    assert text.returncode == EXIT_OK and text.stdout.startswith("located din=3 via=2 path_delay_ms="), text.stderr
    assert text.stdout.rstrip().endswith(" links=inet4")
    # A neighbour the node maps is known already.
    (known,) = ok_records(orvo("locate", 2, "--peer", b_address, "--json"))
    assert known == {"result": "located", "din": 2 << 48, "known": True}
    lost = orvo("locate", 9, "--peer", b_address, "--timeout", 800)
    assert lost.returncode == EXIT_NO_ANSWER and "node 9 was not found" in error_line(lost)

    listed = ok_records(orvo("nodes", 1, "--peer", b_address, "--json"))
    assert sorted(r["din"] for r in listed) == [2 << 48, 3 << 48]
    assert {(r["result"], r["sid"]) for r in listed} == {("node", SID)}
    empty = orvo("nodes", 4, "--peer", b_address, "--fetch-timeout", 300)
    assert empty.returncode == EXIT_NO_ANSWER and "no node of network 4 answered" in error_line(empty)
    for node in nodes:
        stop_cleanly(node)


def test_a_file_crosses_byte_exact_between_two_tool_processes(tmp_path):
    sent, received = tmp_path / "sent.bin", tmp_path / "received.bin"
    sent.write_bytes(os.urandom(3 * 1024 * 1024 + 12345))  # not a whole number of blocks
    port = free_tcp_port()
    receiver = subprocess.Popen([TOOL, "receive-file", str(received), "--din", "5", "--listen", f"127.0.0.1:{port}",
                                 "--accept", "all", "--from", "65534", "--timeout", "60000", "--json"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        assert json.loads(receiver.stdout.readline()) == {"event": "listening", "din": 5 << 48}
        (done,) = ok_records(orvo("send-file", 5, sent, "--peer", f"127.0.0.1:{port}", "--block", 50000, "--json"))
        out, err = receiver.communicate(timeout=WAIT)
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait(timeout=WAIT)
    assert receiver.returncode == EXIT_OK, err
    (arrived,) = json_lines(out)
    size = sent.stat().st_size
    assert (done["result"], done["din"], done["bytes"]) == ("sent", 5 << 48, size)
    assert (arrived["result"], arrived["din"], arrived["bytes"], arrived["crc32"]) == \
        ("received", TOOL_DIN, size, done["crc32"])
    assert hashlib.sha256(received.read_bytes()).digest() == hashlib.sha256(sent.read_bytes()).digest()


def test_a_file_nobody_takes_ends_with_4(tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    result = orvo("send-file", 5, tmp_path / "f", "--peer", f"127.0.0.1:{free_tcp_port()}", "--timeout", 500)
    assert result.returncode == EXIT_NO_ANSWER and "node 5 took no stream in time" in error_line(result)
