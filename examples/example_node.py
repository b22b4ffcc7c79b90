"""What the example nodes share: the wrapper with the node as its own event handler, whole-line
output (events print from engine threads while the script prints from its own), result checks,
and running a node to its end. Events the node does not handle itself are ignored."""
import sys
import threading
from typing import Callable, Optional, TypeVar

import pyorvoiot as orvo
from quiet_events import QuietEvents


Node = TypeVar("Node", bound="ExampleNode")


class ExampleFailure(Exception):
    pass


class ExampleNode(QuietEvents):
    def __init__(self, label: str) -> None:
        super().__init__()
        self.label = label
        self.output_lock = threading.Lock()
        self.wrapper = orvo.OrvoWrapper(None, self)

    def say(self, text: str) -> None:
        # One write per line under a lock: print() writes the text and its newline separately.
        with self.output_lock:
            sys.stdout.write(f"{self.label}: {text}\n")
            sys.stdout.flush()

    def check(self, code: orvo.orvo_error_t, what: str) -> None:
        if code != orvo.ERROR_NONE:
            raise ExampleFailure(f"{what} failed: {self.wrapper.errorToString(code)}")


def run_node(label: str, make: Callable[[], Node], act: Callable[[Node], None]) -> int:
    """Builds the node with make() and runs act(node). A failure is reported on standard error
    after the node has stopped (so its own diagnostics come first); the exit status: 0 or 1."""
    node: Optional[Node] = None
    try:
        node = make()
        act(node)
    except ExampleFailure as failure:
        if node is not None:
            node.wrapper.doEnd()
        print(f"{label}: {failure}", file=sys.stderr, flush=True)
        return 1
    node.wrapper.doEnd()
    return 0
