"""The two-node demo: starts node B (responder) and node A (initiator) as processes of their
own on loopback, set up from node_b.json and node_a.json, and relays what they print. With
--loop node B is driven from its script's own loop instead of engine threads.

Exits with status 0 when both nodes received their object and ended, 1 otherwise.
"""
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT_SECONDS = 40


_output = threading.Lock()


def show(line):
    """Writes one whole line; both nodes' relays write at the same time."""
    with _output:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def start(name, program, setup, role, peer_din, peer_port, listening):
    command = [sys.executable, "-u", os.path.join(HERE, program), os.path.join(HERE, setup), name, role,
               str(peer_din), f"127.0.0.1:{peer_port}"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def relay():
        for line in process.stdout:
            show(f"[{name}] {line.rstrip()}")
            if line.startswith(f"node {name}: listening"):
                listening.set()

    threading.Thread(target=relay, daemon=True).start()
    return process


def main():
    b_program = "loop_node.py" if "--loop" in sys.argv else "demo_node.py"
    print(f"Two nodes on loopback; node B runs {b_program}", flush=True)
    b_listening, a_listening = threading.Event(), threading.Event()
    nodes = {"B": start("B", b_program, "node_b.json", "responder", 1, 47801, b_listening)}
    if b_listening.wait(LIMIT_SECONDS):
        nodes["A"] = start("A", "demo_node.py", "node_a.json", "initiator", 2, 47802, a_listening)
    deadline = time.monotonic() + LIMIT_SECONDS
    failed = [] if "A" in nodes else ["B (never listened)"]
    for name, process in nodes.items():
        try:
            code = process.wait(timeout=max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            code = "timeout"
        if code != 0:
            failed.append(f"{name} ({code})")
    if failed:
        print(f"Demo failed: node {', '.join(failed)} did not finish its exchange", file=sys.stderr)
        return 1
    print("Demo finished: each node received the other's object and ended cleanly", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
