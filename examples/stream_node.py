"""One node of the stream and probe examples, driven by the library's own engine threads.

    python3 stream_node.py send    NUMBER PORT PEER_NUMBER PEER_PORT FILE
    python3 stream_node.py receive NUMBER PORT PEER_NUMBER PEER_PORT FILE
    python3 stream_node.py idle    NUMBER PORT PEER_NUMBER PEER_PORT

Every node belongs to network 1, listens on 127.0.0.1:PORT and maps its peer at
127.0.0.1:PEER_PORT. "send" streams FILE to the peer in blocks of 64 KiB and prints the
throughput; "receive" writes what arrives to FILE, reading the chunks inside its event handler,
and ends when the sender closes the stream; "idle" only answers probes until its standard input
closes. Each prints "listening" once it is ready and exits with status 1 on failure.
"""
import hashlib
import sys
import threading
import time
from typing import BinaryIO, List, Optional

import pyorvoiot as orvo
from quiet_events import QuietEvents

BLOCK = 64 * 1024
WAIT_SECONDS = 120


class Failure(Exception):
    pass


class StreamNode(QuietEvents):
    def __init__(self, number: int, port: int, peer_number: int, peer_port: int) -> None:
        super().__init__()
        self.peer = peer_number
        self.out: Optional[BinaryIO] = None
        self.digest = hashlib.sha256()
        self.size = 0
        self.closed = threading.Event()
        self.w = orvo.OrvoWrapper(None, self)
        check(self.w.setupNode(1, number, orvo._LINK_INET4, f"127.0.0.1:{port}"), "setup")
        check(self.w.map(peer_number, orvo._LINK_INET4, f"127.0.0.1:{peer_port}"), "map the peer")
        # A stream the peer opens may hold up to 1 MiB of chunks not yet read.
        check(self.w.setOptions(orvo.option_set_rt_buffer_size, 1 << 20), "receive budget")
        check(self.w.doPerform(orvo.PERFORM_CORE_THREAD), "start the engine")

    # ---- events, on the engine's receive thread ----

    def streamInfoReceived(self, din: int, kind: orvo.stream_type, value: int) -> None:
        if kind == orvo.STREAM_DATA and self.out is not None:
            while self.w.received(din) > 0:
                chunk = self.w.receive(din)
                self.out.write(chunk)
                self.digest.update(chunk)
                self.size += len(chunk)
        elif kind == orvo.STREAM_OPEN:
            say(f"stream {value} opened by {din:#x}")
        elif kind == orvo.STREAM_CLOSE:
            self.closed.set()

    # ---- roles ----

    def send(self, path: str) -> None:
        with open(path, "rb") as f:
            data = memoryview(f.read())
        if not self.w.use(self.peer, 0, 3, 5000):
            raise Failure(f"no stream to node {self.peer}")
        started = time.monotonic()
        for offset in range(0, len(data), BLOCK):
            block = data[offset:offset + BLOCK]  # one-dimensional and contiguous: sent in place
            if self.w.send(self.peer, block, 5000, 3) != len(block):
                # A lost block or acknowledgement leaves the stream stuck: close it; a new
                # use() would start over.
                self.w.end(self.peer)
                raise Failure(f"block at {offset} was not acknowledged")
        seconds = time.monotonic() - started
        self.w.end(self.peer)
        say(f"sent {len(data)} bytes in {seconds:.2f} s: {len(data) / seconds / 1e6:.2f} MB/s, "
            f"sha256 {hashlib.sha256(data).hexdigest()}")

    def receive(self) -> None:
        if not self.closed.wait(WAIT_SECONDS):
            raise Failure(f"the stream did not end within {WAIT_SECONDS} s")
        say(f"received {self.size} bytes, sha256 {self.digest.hexdigest()}")


def check(code: orvo.orvo_error_t, what: str) -> None:
    if code != orvo.ERROR_NONE:
        raise Failure(f"{what} failed: {code.name}")


def say(text: str) -> None:
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main(argv: List[str]) -> int:
    role, number, port, peer_number, peer_port = argv[1], *map(int, argv[2:6])
    node: Optional[StreamNode] = None
    try:
        node = StreamNode(number, port, peer_number, peer_port)
        if role == "receive":
            # Chunks are written as they arrive, so the file is open before the peer may send.
            with open(argv[6], "wb") as node.out:
                say("listening")
                node.receive()
        else:
            say("listening")
            if role == "send":
                node.send(argv[6])
            else:
                sys.stdin.read()
    except Failure as failure:
        print(f"node {number}: {failure}", file=sys.stderr, flush=True)
        return 1
    finally:
        if node is not None:
            node.w.doEnd()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
