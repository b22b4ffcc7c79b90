"""The node demo as the demo command runs it: two node processes on the fixed loopback ports
of the example setup files (in a network namespace of their own where the test may make one,
so that no other test's connection holds those ports meanwhile), with engine threads and with
node B stepped from its own loop;
a node whose peer never answers; the file transfer over a stream and the probe example; and
the formation demo, a master and two joining nodes on hosts of a namespace subnet."""
import contextlib
import os
import re
import shutil
import subprocess
import sys

import pytest

from child_end import sanitizer_report
from script_node import free_tcp_port

EXAMPLES = os.path.join(os.environ.get("ORVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "examples")


def run_example(*args, prefix=()):
    done = subprocess.run([*prefix, sys.executable, os.path.join(EXAMPLES, args[0]), *args[1:]], capture_output=True,
                          text=True, timeout=120)
    assert not sanitizer_report(done.stderr), sanitizer_report(done.stderr)
    return done


@contextlib.contextmanager
def own_loopback():
    """A command prefix that runs in a fresh network namespace with only its loopback up (empty
    without root or ip: the shared loopback then)."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        yield ()
        return
    name = f"orvo-demo-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", name], check=True, timeout=30)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True, timeout=30)
        yield ("ip", "netns", "exec", name)
    finally:
        subprocess.run(["ip", "netns", "del", name], timeout=30)


@pytest.mark.parametrize("flags", [[], ["--loop"]], ids=["threads", "own loop"])
def test_two_node_demo(flags):
    with own_loopback() as prefix:
        done = run_example("two_nodes.py", *flags, prefix=prefix)
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stdout + done.stderr
    assert "[B] node B: received typeset 1 from 0x1000000000000: 'hello from node A'" in lines
    assert "[A] node A: received typeset 2 from 0x2000000000000: 'node B says hello back'" in lines
    for name, peer in (("A", "0x2000000000000"), ("B", "0x1000000000000")):
        assert f"[{name}] node {name}: event atsSyncCompleted: clock synchronised with {peer}" in lines
    assert lines[-1] == "Demo finished: each node received the other's object and ended cleanly"


def test_a_node_whose_peer_never_answers_says_so(tmp_path):
    setup = tmp_path / "node.json"
    setup.write_text(f'{{"sid": 1, "din": 1, "drivers": [{{"link": 2, "uri": "127.0.0.1:{free_tcp_port()}"}}]}}')
    done = run_example("demo_node.py", str(setup), "A", "initiator", "2", f"127.0.0.1:{free_tcp_port()}")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "node A: no object from node 2 within 15 s"


def test_data_object_demo():
    done = run_example("ddo_demo.py")
    assert done.returncode == 0, done.stderr
    assert "as hex, first 4 bytes: 01ab00ff..." in done.stdout.splitlines()


def test_file_transfer_example():
    done = run_example("file_transfer.py")
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stdout + done.stderr
    assert lines[-1] == "Transfer finished: 10 MiB arrived byte-exact"
    assert any(line.startswith("[sender] sent 10485760 bytes in ") and " MB/s, sha256 " in line for line in lines)
    assert any(line.startswith("[receiver] received 10485760 bytes, sha256 ") for line in lines)


def test_probe_example():
    done = run_example("probe.py", "--packets", "20", "--block", "1024")
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stdout + done.stderr
    assert len([line for line in lines if line.startswith("round trip: ")]) == 5
    assert lines[-1].startswith("throughput: 20 packets, 20480 bytes counted in ")


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("ip") is None, reason="network namespaces need root and ip")
def test_formation_demo():
    done = run_example("formation.py")
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stdout + done.stderr
    for host, number in ((2, 2), (3, 3)):
        member = [line for line in lines if line.startswith(f"[host {host}] join {number}: member of network ")]
        assert len(member) == 1, done.stdout
        assert re.fullmatch(rf".* as 0x000{number}[0-9a-f]{{12}}, master 0x1[0-9a-f]{{12}}", member[0])
        assert f"[host 1] master 1: received typeset 1 from " in done.stdout
        assert f"[host {host}] join {number}: left the network: node {number} again" in lines
    assert lines[-1] == "Demo finished: both nodes joined the master's network, exchanged greetings and left"


def test_locate_demo_reaches_a_node_two_hops_away():
    done = run_example("locate_two_hops.py")
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stdout + done.stderr
    assert "[A] node A: locate 0x3000000000000: ERROR_NONE" in lines
    assert any(line.startswith("[A] node A: route to 0x3000000000000 through 0x2000000000000:") for line in lines)
    assert "[C] node C: received typeset 5 from 0x1000000000000: 'hello from A, two hops away'" in lines
    assert lines[-1] == "Demo finished: A found C two hops away and C received A's object"
