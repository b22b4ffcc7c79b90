"""A node's figures as operators and scrapers read them: `orvo run --metrics` serves the
Prometheus text format, which Prometheus' own parser reads family by family, with the counts of
what other processes pushed; /state.json and `orvo status --peers` (of the tool's node, or of
a running node with --attach) say the same; the endpoint listens on loopback unless told
otherwise; and `orvo dashboard` serves its page and pushes readings as server-sent events."""
import http.client
import json
import re
import signal
import socket
import subprocess
import sys
import urllib.error
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from subnet import Subnet, child_env, free_tcp_port
from test_orvo_tool import (EXIT_NO_ANSWER, EXIT_OK, EXIT_SETUP, TEMPORAL, TOOL, WAIT, RunningNode, json_lines, orvo,
                            subnet, write_setup)  # noqa: F401  (subnet: the fixture)

NODE = 1 << 48
PUSHER = 7 << 48
PAYLOADS = ["a" * 5, "b" * 10, "c" * 20]


@pytest.fixture
def watched(tmp_path):
    """Node 1 with its metrics endpoint on a free loopback port, after node 7 (the tool) pushed
    three objects to it."""
    port = free_tcp_port()
    node = RunningNode(write_setup(tmp_path / "node.json", 1, port), "--accept", "all", "--metrics", "0")
    for payload in PAYLOADS:
        done = orvo("push", 1, "--typeset", 42, "--data", payload, "--peer", f"127.0.0.1:{port}", "--din", 7, "-q")
        assert done.returncode == EXIT_OK, done.stderr
    yield node, node.started["metrics_port"]
    if node.proc.poll() is None:
        assert node.stop() == EXIT_OK


def get(port, path, host="127.0.0.1"):
    with urllib.request.urlopen(f"http://{host}:{port}{path}", timeout=WAIT) as answer:
        return answer.status, answer.headers.get("Content-Type"), answer.read().decode()


def samples_by_name(families):
    return {(s.name, tuple(sorted(s.labels.items()))): s.value for f in families for s in f.samples}


def test_prometheus_parses_every_family_with_the_pushed_counts(watched):
    _, port = watched
    status, kind, text = get(port, "/metrics")
    assert status == 200 and kind.startswith("text/plain; version=0.0.4")
    families = list(text_string_to_metric_families(text))
    declared = re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M)
    assert len(families) == len(declared) >= 20, "a family the parser did not read"
    for family in families:
        assert re.fullmatch(r"orvo_[a-z_]+", family.name), family.name
        assert family.documentation, family.name
        for sample in family.samples:
            assert sample.name.endswith("_total") == (family.type == "counter"), sample.name
            assert all(re.fullmatch(r"0x[0-9a-f]{16}", v) for k, v in sample.labels.items() if k == "din")

    din = (("din", "0x0007000000000000"),)
    values = samples_by_name(families)
    assert values[("orvo_peer_received_objects_total", din)] == len(PAYLOADS)
    assert values[("orvo_peer_received_bytes_total", din)] == sum(map(len, PAYLOADS))
    assert values[("orvo_peer_sent_objects_total", din)] == 0  # ping answers are no objects
    assert values[("orvo_peer_given_up_total", din + (("reason", "connection_lost"),))] == 0
    assert values[("orvo_node_info", (("din", "0x0001000000000000"), ("sid", "0x0001000000000000")))] == 1
    # Not pulled (run without --pull): payload plus 40 bytes each.
    assert values[("orvo_node_budget_used_bytes", (("budget", "rx"),))] == sum(map(len, PAYLOADS)) + 40 * 3
    assert values[("orvo_node_connections_max", ())] >= 1
    assert values[("orvo_node_uptime_seconds", ())] > 0


def test_state_json_and_status_peers_say_the_same(watched):
    _, port = watched
    status, kind, text = get(port, "/state.json")
    assert status == 200 and kind == "application/json"
    state = json.loads(text)
    pusher = [p for p in state["peers"] if p["din"] == PUSHER]
    assert len(pusher) == 1 and pusher[0]["objects_in"] == len(PAYLOADS), state

    attached = orvo("status", "--attach", f"127.0.0.1:{port}", "--json")
    assert attached.returncode == EXIT_OK, attached.stderr
    lines = json_lines(attached.stdout)
    assert lines[0]["result"] == "statistics" and lines[0]["din"] == NODE
    peers = {line["din"]: line for line in lines[1:]}
    assert all(line["result"] == "peer" for line in lines[1:])
    assert peers[PUSHER]["bytes_in"] == sum(map(len, PAYLOADS))
    assert peers[PUSHER]["clock"] == "in_sync"

    table = orvo("status", "--attach", f"127.0.0.1:{port}").stdout.splitlines()
    assert table[0].startswith("node din=1 ") and "connections=" in table[0]
    header, *rows = table[1:]
    assert header.split()[:3] == ["DIN", "STATE", "CONN"]
    row = [r.split() for r in rows if r.split()[0] == "7"]
    assert row and row[0][header.split().index("IN")] == str(len(PAYLOADS)), table


def test_status_peers_of_the_tool_node_lists_its_mapped_peer():
    port = free_tcp_port()
    done = orvo("status", "--peers", "--peer", f"3=127.0.0.1:{port}", "--json", "-q")
    assert done.returncode == EXIT_OK, done.stderr
    lines = json_lines(done.stdout)
    assert [(l["din"], l["state"], l["objects_out"]) for l in lines[1:]] == [(3 << 48, "disconnected", 0)]


def test_status_attached_to_a_silent_address_ends_with_4():
    done = orvo("status", "--attach", f"127.0.0.1:{free_tcp_port()}")
    assert done.returncode == EXIT_NO_ANSWER and done.stdout == ""
    assert done.stderr.splitlines()[-1].startswith("orvo: no figures from the endpoint at 127.0.0.1:")


def refused(host, port):
    with socket.socket() as s:
        s.settimeout(WAIT)
        return s.connect_ex((host, port)) != 0


def test_the_endpoint_listens_on_loopback_alone_unless_told(watched, tmp_path):
    _, port = watched
    assert refused("127.0.0.2", port)
    wide = RunningNode(write_setup(tmp_path / "wide.json", 2, free_tcp_port()), "--metrics", "0.0.0.0:0")
    try:
        assert get(wide.started["metrics_port"], "/metrics", host="127.0.0.2")[0] == 200
    finally:
        assert wide.stop() == EXIT_OK


@pytest.mark.parametrize("address", ["127.0.0.1:99999", "127.0.0.1:port", "192.0.2.1:0", "TAKEN"])
def test_an_address_the_endpoint_cannot_listen_on_is_a_setup_failure(tmp_path, address):
    setup = write_setup(tmp_path / "n.json", 2, free_tcp_port())
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    address = address.replace("TAKEN", f"127.0.0.1:{holder.getsockname()[1]}")
    done = subprocess.run([TOOL, "run", str(setup), "--metrics", address], capture_output=True, text=True,
                          timeout=WAIT, env=child_env())
    holder.close()
    assert done.returncode == EXIT_SETUP, done.stderr
    assert done.stderr.splitlines()[-1] == f"orvo: cannot serve metrics on {address}"


def read_events(port, count):
    """The first `count` server-sent events of the page's stream, as (name, data)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    connection.request("GET", "/events")
    answer = connection.getresponse()
    assert answer.status == 200 and answer.getheader("Content-Type") == "text/event-stream"
    events, name = [], None
    while len(events) < count:
        line = answer.fp.readline().decode().rstrip("\n")
        if line.startswith("event: "):
            name = line[len("event: "):]
        elif line.startswith("data: "):
            events.append((name, json.loads(line[len("data: "):])))
    connection.close()
    return events


def test_the_dashboard_serves_its_page_and_pushes_readings(watched):
    _, metrics_port = watched
    proc = subprocess.Popen([TOOL, "dashboard", "--http", "0", "--attach", f"127.0.0.1:{metrics_port}", "--json",
                             "--interval", "200"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=child_env())
    try:
        started = json.loads(proc.stdout.readline())
        assert started["event"] == "dashboard" and started["url"] == f"http://127.0.0.1:{started['port']}/"
        port = started["port"]
        page = get(port, "/")
        assert page[1].startswith("text/html") and '<script src="/dashboard.js">' in page[2]
        assert "EventSource" in get(port, "/dashboard.js")[2]
        assert "http" not in get(port, "/dashboard.css")[2], "the page needs nothing from elsewhere"
        with pytest.raises(urllib.error.HTTPError):
            urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/events", data=b"x"),
                                   timeout=WAIT)
        (history, _), (update, reading), (_, later) = read_events(port, 3)
        assert (history, update) == ("history", "update")
        assert reading["reachable"] and reading["state"]["node"]["id"] == "0x0001000000000000"
        pusher = [p for p in reading["state"]["peers"] if p["id"] == "0x0007000000000000"]
        assert pusher and pusher[0]["objects_in"] == len(PAYLOADS)
        assert later["t"] > reading["t"]
    finally:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=WAIT)
    assert proc.returncode == EXIT_OK, err
    assert json.loads(out.splitlines()[-1]) == {"event": "stopped", "signal": "SIGINT"}


# Reads a dashboard's event stream (inside a namespace) until a reading names a master.
READ_UNTIL_MASTER = """
import json, sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=30) as answer:
    for raw in answer:
        line = raw.decode().rstrip("\\n")
        if line.startswith("data: "):
            state = json.loads(line[len("data: "):]).get("state")
            if state and any(peer["master"] for peer in state["peers"]):
                print(json.dumps(state))
                break
"""


def test_a_dashboard_that_joins_a_network_shows_its_master(subnet, tmp_path):
    master = RunningNode(write_setup(tmp_path / "master.json", 1, 4242, sid=5, host=Subnet.address(0)),
                         "--discovery", "full", "--metrics", "0", netns=subnet.host(0))
    dashboard = subprocess.Popen(["ip", "netns", "exec", subnet.host(1), TOOL, "dashboard", "--http",
                                  f"{Subnet.address(1)}:8080", "--din", "2", "--listen", f"{Subnet.address(1)}:4242",
                                  "--join", "0", "--interval", "200", "--json"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        url = json.loads(dashboard.stdout.readline())["url"]
        assert url == f"http://{Subnet.address(1)}:8080/"
        read = subprocess.run(["ip", "netns", "exec", subnet.host(1), sys.executable, "-c", READ_UNTIL_MASTER,
                               url + "events"], capture_output=True, text=True, timeout=2 * WAIT, env=child_env())
        assert read.returncode == 0, read.stderr
        state = json.loads(read.stdout)
        assert state["node"]["sid"] >> 48 == 5 and state["node"]["sid"] & TEMPORAL != 0
        assert not state["node"]["master"]
        (leader,) = [peer for peer in state["peers"] if peer["master"]]
        assert leader["din"] >> 48 == 1 and leader["din"] & TEMPORAL == state["node"]["sid"] & TEMPORAL

        own = orvo("status", "--attach", f"127.0.0.1:{master.started['metrics_port']}", "--json",
                   netns=subnet.host(0))
        figures = json_lines(own.stdout)
        assert figures[0]["master"] is True
        assert [peer["din"] >> 48 for peer in figures[1:] if not peer["master"]] == [2]
    finally:
        dashboard.send_signal(signal.SIGINT)
        _, err = dashboard.communicate(timeout=WAIT)
        master.stop()
    assert dashboard.returncode == EXIT_OK, err
