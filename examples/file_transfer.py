"""File transfer over a stream: starts a receiving node and a sending node, each a process of
its own on loopback (stream_node.py), sends a file of random bytes (10 MiB unless --mib says
otherwise) in 64 KiB blocks and checks that the copy is byte-exact.

    python3 file_transfer.py [--mib N]

Prints what both nodes say (the sender's line has the throughput) and exits with status 0 when
the received file equals the sent one, 1 otherwise.
"""
import filecmp
import os
import subprocess
import sys
import tempfile
import threading
from typing import Dict, List, Sequence, Tuple, Union

from example_runner import free_port, start

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT_SECONDS = 240


def start_node(name: str, args: Sequence[object]) -> Tuple["subprocess.Popen[str]", threading.Event]:
    command = [sys.executable, "-u", os.path.join(HERE, "stream_node.py"), *map(str, args)]
    return start(name, command, "listening")


def finish(process: "subprocess.Popen[str]") -> Union[int, str]:
    try:
        return process.wait(timeout=LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return "timeout"


def main(argv: List[str]) -> int:
    mib = int(argv[argv.index("--mib") + 1]) if "--mib" in argv else 10
    with tempfile.TemporaryDirectory() as folder:
        sent, received = os.path.join(folder, "sent.bin"), os.path.join(folder, "received.bin")
        with open(sent, "wb") as f:
            f.write(os.urandom(mib << 20))
        ports = free_port(), free_port()
        receiver, listening = start_node("receiver", ["receive", 2, ports[1], 1, ports[0], received])
        codes: Dict[str, Union[int, str]] = {}
        if listening.wait(LIMIT_SECONDS):
            sender, _ = start_node("sender", ["send", 1, ports[0], 2, ports[1], sent])
            codes["sender"] = finish(sender)
        codes["receiver"] = finish(receiver)
        if any(code != 0 for code in codes.values()) or len(codes) < 2:
            print(f"Transfer failed: exit codes {codes}", file=sys.stderr)
            return 1
        if not filecmp.cmp(sent, received, shallow=False):
            print("Transfer failed: the received file differs from the sent one", file=sys.stderr)
            return 1
    print(f"Transfer finished: {mib} MiB arrived byte-exact", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
