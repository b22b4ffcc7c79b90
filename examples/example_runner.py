"""What the demo runners share: free loopback ports, starting example nodes as processes whose
output is relayed line by line with a label, waiting for all of them to finish, and the
verdict."""
import socket
import subprocess
import sys
import threading
import time
from typing import Callable, List, Optional, Sequence, Tuple, Union

_output = threading.Lock()


def show(line: str) -> None:
    """Writes one whole line; every node's relay writes at the same time."""
    with _output:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def free_port() -> int:
    """A loopback TCP port nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


def start(label: str, command: Sequence[str], ready_text: str,
          on_line: Optional[Callable[[str], None]] = None) -> Tuple["subprocess.Popen[str]", threading.Event]:
    """Starts the command and relays its output; the event is set once a line contains ready_text.
    on_line, when given, sees every line as well."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    ready = threading.Event()

    def relay() -> None:
        assert process.stdout is not None  # a pipe, as asked
        for line in process.stdout:
            show(f"[{label}] {line.rstrip()}")
            if ready_text in line:
                ready.set()
            if on_line is not None:
                on_line(line)

    threading.Thread(target=relay, daemon=True).start()
    return process, ready


def wait_all(processes: Sequence[Tuple[str, "subprocess.Popen[str]"]], limit_seconds: float) -> List[str]:
    """Waits for every (label, process) pair, killing those still running after the limit; the
    labels of those that did not exit with status 0, with how they ended."""
    deadline = time.monotonic() + limit_seconds
    failed: List[str] = []
    for label, process in processes:
        try:
            code: Union[int, str] = process.wait(timeout=max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            code = "timeout"
        if code != 0:
            failed.append(f"{label} ({code})")
    return failed


def verdict(failed: List[str], failure: str, success: str) -> int:
    """Prints the demo's verdict: failure (with the failed labels) on standard error, or
    success; the exit status: 1 or 0."""
    if failed:
        print(f"Demo failed: node {', '.join(failed)} {failure}", file=sys.stderr)
        return 1
    print(success, flush=True)
    return 0
