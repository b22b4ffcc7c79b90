"""ScriptNode: a node hosted by a Python subprocess (script_node_main.py) that imports
pyorvoiot, for tests that need more than the one node a process can host. Requests and
events travel as JSON lines over pipes; every wait is bounded."""
import json
import os
import queue
import subprocess
import sys
import threading
import time

from child_end import end_problem
from subnet import free_tcp_port  # noqa: F401  (the suites take it from here)

MAIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "script_node_main.py")
WAIT = 15.0


class NodeError(AssertionError):
    pass




class ScriptNode:
    def __init__(self, *flags, inside=()):
        """inside: a command prefix the node runs under, such as `ip netns exec NAME`."""
        self.proc = subprocess.Popen([*inside, sys.executable, MAIN, *flags], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.replies = queue.Queue()
        self.events = queue.Queue()
        self.lines = []
        self.errors = []
        self.next_id = 0
        self.exit_code = None
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_errors, daemon=True)]
        for reader in self.readers:
            reader.start()
        ready = self.replies.get(timeout=WAIT)
        if ready != {"ready": True}:
            raise NodeError(f"node did not start: {ready}")

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.lines.append(line)
            if not line.startswith("{"):
                continue  # the library's own diagnostics
            message = json.loads(line)
            (self.events if "event" in message else self.replies).put(message)
        self.replies.put({"closed": True})

    def _read_errors(self):
        for raw in self.proc.stderr:
            self.errors.append(raw.decode(errors="replace").rstrip("\n"))

    def _request(self, kind, code):
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"id": self.next_id, kind: code}) + "\n").encode())
        self.proc.stdin.flush()
        try:
            reply = self.replies.get(timeout=WAIT)
        except queue.Empty:
            raise NodeError(f"no answer to {code!r}\n{self.transcript()}") from None
        if reply.get("id") != self.next_id:
            raise NodeError(f"unexpected answer {reply} to {code!r}\n{self.transcript()}")
        if "error" in reply:
            raise NodeError(f"{code!r} raised {reply['error']}")
        return reply["value"]

    def eval(self, expr):
        return self._request("eval", expr)

    def exec(self, code):
        self._request("exec", code)

    def wait_event(self, name, timeout=WAIT):
        """Takes events up to and including the first one called name; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            try:
                event = self.events.get(timeout=max(remaining, 0.001))
            except queue.Empty:
                raise NodeError(f"no {name} event\n{self.transcript()}") from None
            if event["event"] == name:
                return event

    def transcript(self):
        return "\n".join(self.lines + ["-- stderr --"] + self.errors)

    def close(self, timeout=WAIT):
        """Ends the script (which leaves its wrapper to the interpreter's exit); its exit code.
        Raises NodeError when the node did not end in time, ended otherwise than with status
        0 or wrote a sanitizer report."""
        if self.exit_code is not None:
            return self.exit_code
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.exit_code = self.proc.returncode
            raise NodeError(f"node did not exit\n{self.transcript()}") from None
        for reader in self.readers:
            reader.join(timeout)
        self.exit_code = code
        problem = end_problem("script node", code, "\n".join(self.errors))
        if problem:
            raise NodeError(f"{problem}\n{self.transcript()}")
        return code

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        # A failure already under way is the one to see; the node's end is checked otherwise.
        try:
            self.close()
        except NodeError:
            if exc_type is None:
                raise
        return False
