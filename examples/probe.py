"""Probing a link: starts a peer node in a process of its own on loopback (stream_node.py idle),
then measures from this script's node the round trip of ping probes (frisbeeICMP) and the
throughput of a train of padded packets (frisbeeDPERF).

    python3 probe.py [--packets N] [--block BYTES]

Exits with status 0 when every probe was answered, 1 otherwise.
"""
import os
import socket
import subprocess
import sys
import threading
import time
from typing import List

import pyorvoiot as orvo
from quiet_events import QuietEvents

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = 2
PINGS = 5
WAIT_SECONDS = 30


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


class Prober(QuietEvents):
    """Only the end of the throughput probe matters here."""

    def __init__(self) -> None:
        super().__init__()
        self.completed = threading.Event()

    def frisbeeDperfCompleted(self, din: int, packets: int, block_size: int) -> None:
        self.completed.set()


def option(argv: List[str], name: str, default: int) -> int:
    return int(argv[argv.index(name) + 1]) if name in argv else default


def probe(w: orvo.OrvoWrapper, handler: Prober, packets: int, block: int) -> int:
    # The first ping also starts the clock exchange that a private network needs before data
    # moves, so it gets windows enough to wait that out.
    if w.frisbeeICMP(PEER, 100, 50) != orvo.ERROR_NONE:
        print("no answer to the first ping", file=sys.stderr)
        return 1
    for _ in range(PINGS):
        started = time.monotonic()
        if w.frisbeeICMP(PEER, 1000, 3) != orvo.ERROR_NONE:
            print("a ping went unanswered", file=sys.stderr)
            return 1
        print(f"round trip: {(time.monotonic() - started) * 1000:.2f} ms", flush=True)

    w.frisbeeDPERF(PEER, packets, block)
    if not handler.completed.wait(WAIT_SECONDS):
        print("no throughput result", file=sys.stderr)
        return 1
    r = w.getFrisbeeResultDPERF()
    # From the sending of the first packet to the arrival of the last, on the synchronised clock.
    span_ms = max(r.remote_last_timestamp - r.sender_first_timestamp, 1)
    print(f"throughput: {r.remote_pkt_counter} packets, {r.remote_data_counter} bytes counted in "
          f"{span_ms} ms: {r.remote_data_counter / span_ms / 1000:.2f} MB/s", flush=True)
    return 0


def main(argv: List[str]) -> int:
    packets, block = option(argv, "--packets", 100), option(argv, "--block", 65536)
    ports = free_port(), free_port()
    peer = subprocess.Popen([sys.executable, "-u", os.path.join(HERE, "stream_node.py"), "idle", str(PEER),
                             str(ports[1]), "1", str(ports[0])],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert peer.stdout is not None and peer.stdin is not None  # pipes, as asked
    handler = Prober()
    w = orvo.OrvoWrapper(None, handler)
    try:
        if peer.stdout.readline().strip() != "listening":
            print("the peer did not start", file=sys.stderr)
            return 1
        w.setupNode(1, 1, orvo._LINK_INET4, f"127.0.0.1:{ports[0]}")
        w.map(PEER, orvo._LINK_INET4, f"127.0.0.1:{ports[1]}")
        w.doPerform(orvo.PERFORM_CORE_THREAD)
        return probe(w, handler, packets, block)
    finally:
        w.doEnd()
        peer.stdin.close()
        peer.wait(WAIT_SECONDS)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
