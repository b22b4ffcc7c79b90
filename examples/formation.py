"""The formation demo: a master and two joining nodes (formation_node.py) on one machine, each
in a network namespace of its own on a shared bridge (198.51.100.0/24), as if they were three
hosts of one LAN. The two nodes ask to join at the same moment; each takes the master's
network, greets the master, gets its answer and leaves the network again.

Discovery beacons are broadcasts on the local subnet. On the loopback interface of a single
host they reach only one of the nodes sharing the discovery port, which is why the nodes get
hosts of their own here. Needs root and the `ip` tool. Exits with status 0 when every node
finished, 1 otherwise.
"""
import os
import subprocess
import sys
import threading
from typing import List, Optional, Sequence, Tuple

from example_runner import start, verdict, wait_all

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT_SECONDS = 40
NODES = [("master", 1), ("join", 2), ("join", 3)]  # host i + 1 runs NODES[i]


class Subnet:
    """Namespaces joined by veth pairs to one bridge: host i (from 1) has address
    198.51.100.i/24 on its eth0. Removed again when the object is closed."""

    def __init__(self, hosts: int, prefix: Optional[str] = None) -> None:
        self.prefix = prefix or f"orvofm{os.getpid()}"
        self.hosts = hosts
        try:
            self._ip("netns", "add", self.bridge)
            self._ip("-n", self.bridge, "link", "add", "br0", "type", "bridge")
            self._ip("-n", self.bridge, "link", "set", "br0", "up")
            for host in range(1, hosts + 1):
                self._add_host(host)
        except (OSError, subprocess.CalledProcessError):
            self.close()
            raise

    @property
    def bridge(self) -> str:
        return f"{self.prefix}br"

    def namespace(self, host: int) -> str:
        return f"{self.prefix}h{host}"

    @staticmethod
    def address(host: int) -> str:
        return f"198.51.100.{host}"

    def run_inside(self, host: int, command: Sequence[str]) -> List[str]:
        """The command line that runs command in the host's namespace."""
        return ["ip", "netns", "exec", self.namespace(host), *command]

    def close(self) -> None:
        for host in range(1, self.hosts + 1):
            subprocess.run(["ip", "netns", "del", self.namespace(host)], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.bridge], capture_output=True)

    @staticmethod
    def _ip(*args: str) -> None:
        subprocess.run(["ip", *args], check=True, capture_output=True)

    def _add_host(self, host: int) -> None:
        ns, port = self.namespace(host), f"p{host}"
        self._ip("netns", "add", ns)
        self._ip("-n", ns, "link", "set", "lo", "up")
        self._ip("-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", self.bridge)
        self._ip("-n", ns, "addr", "add", f"{self.address(host)}/24", "dev", "eth0")
        self._ip("-n", ns, "link", "set", "eth0", "up")
        self._ip("-n", self.bridge, "link", "set", port, "master", "br0")
        self._ip("-n", self.bridge, "link", "set", port, "up")


def start_node(subnet: Subnet, host: int, role: str, number: int,
               extra: Sequence[str]) -> Tuple["subprocess.Popen[str]", threading.Event]:
    command = subnet.run_inside(host, [sys.executable, "-u", os.path.join(HERE, "formation_node.py"), role,
                                       f"{subnet.address(host)}:4242", str(number), *extra])
    return start(f"host {host}", command, "waiting for")


def run(subnet: Subnet) -> int:
    members = str(sum(1 for role, _ in NODES if role == "join"))
    master, listening = start_node(subnet, 1, "master", NODES[0][1], [members])
    processes: List[Tuple[str, "subprocess.Popen[str]"]] = [("on host 1", master)]
    if listening.wait(LIMIT_SECONDS):
        processes += [(f"on host {host}", start_node(subnet, host, role, number, [])[0])
                      for host, (role, number) in enumerate(NODES[1:], start=2)]
    failed = wait_all(processes, LIMIT_SECONDS)
    if len(processes) < len(NODES):
        failed.append("master (never listened)")
    return verdict(failed, "did not finish", "Demo finished: both nodes joined the master's network, exchanged greetings and left")


def main() -> int:
    try:
        subnet = Subnet(len(NODES))
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"Cannot build the demo subnet (needs root and the ip tool): {error}", file=sys.stderr)
        return 1
    try:
        return run(subnet)
    finally:
        subnet.close()


if __name__ == "__main__":
    sys.exit(main())
