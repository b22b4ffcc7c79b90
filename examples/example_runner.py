"""What the demo runners share: free loopback ports, starting example nodes as processes whose
output is relayed line by line with a label, waiting for all of them to finish, and the
verdict."""
import socket
import subprocess
import sys
import threading
import time

_output = threading.Lock()


def show(line):
    """Writes one whole line; every node's relay writes at the same time."""
    with _output:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def free_port():
    """A loopback TCP port nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(label, command, ready_text, on_line=None):
    """Starts the command and relays its output; the event is set once a line contains ready_text.
    on_line, when given, sees every line as well."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    ready = threading.Event()

    def relay():
        for line in process.stdout:
            show(f"[{label}] {line.rstrip()}")
            if ready_text in line:
                ready.set()
            if on_line is not None:
                on_line(line)

    threading.Thread(target=relay, daemon=True).start()
    return process, ready


def wait_all(processes, limit_seconds):
    """Waits for every (label, process) pair, killing those still running after the limit; the
    labels of those that did not exit with status 0, with how they ended."""
    deadline = time.monotonic() + limit_seconds
    failed = []
    for label, process in processes:
        try:
            code = process.wait(timeout=max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            code = "timeout"
        if code != 0:
            failed.append(f"{label} ({code})")
    return failed


def verdict(failed, failure, success):
    """Prints the demo's verdict: failure (with the failed labels) on standard error, or
    success; the exit status: 1 or 0."""
    if failed:
        print(f"Demo failed: node {', '.join(failed)} {failure}", file=sys.stderr)
        return 1
    print(success, flush=True)
    return 0
