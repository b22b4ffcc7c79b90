"""The two-node demo: starts node B (responder) and node A (initiator) as processes of their
own on loopback, set up from node_b.json and node_a.json, and relays what they print. With
--loop node B is driven from its script's own loop instead of engine threads.

Exits with status 0 when both nodes received their object and ended, 1 otherwise.
"""
import os
import subprocess
import sys
import threading
from typing import List, Tuple

from example_runner import start, verdict, wait_all

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT_SECONDS = 40


def start_node(name: str, program: str, setup: str, role: str, peer_din: int,
               peer_port: int) -> Tuple["subprocess.Popen[str]", threading.Event]:
    command = [sys.executable, "-u", os.path.join(HERE, program), os.path.join(HERE, setup), name, role,
               str(peer_din), f"127.0.0.1:{peer_port}"]
    return start(name, command, f"node {name}: listening")


def main() -> int:
    b_program = "loop_node.py" if "--loop" in sys.argv else "demo_node.py"
    print(f"Two nodes on loopback; node B runs {b_program}", flush=True)
    b_process, b_listening = start_node("B", b_program, "node_b.json", "responder", 1, 47801)
    nodes: List[Tuple[str, "subprocess.Popen[str]"]] = [("B", b_process)]
    if b_listening.wait(LIMIT_SECONDS):
        nodes.append(("A", start_node("A", "demo_node.py", "node_a.json", "initiator", 2, 47802)[0]))
    failed = wait_all(nodes, LIMIT_SECONDS)
    if len(nodes) < 2:
        failed.append("B (never listened)")
    return verdict(failed, "did not finish its exchange", "Demo finished: each node received the other's object and ended cleanly")


if __name__ == "__main__":
    sys.exit(main())
