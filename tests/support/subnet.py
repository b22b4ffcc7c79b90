"""Helpers the script-level suites share: the environment of child processes, free loopback
ports, and a test subnet of network namespaces for traffic that needs more than loopback
(broadcasts between hosts)."""
import itertools
import os
import random
import socket
import subprocess


def child_env():
    """Children run without the runtimes the interpreter of a sanitizer build is started with
    (the node program of such a build links them itself)."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}


def free_tcp_port():
    """A port free on 127.0.0.1, below the system's range for outgoing connections (so that no
    other test's connection takes it as its local port before a node listens on it)."""
    for _ in range(200):
        port = random.randrange(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port on 127.0.0.1")


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10, env=child_env())


class Subnet:
    """Hosts 198.51.100.<i + 1>/24 on eth0, each in a namespace of its own, joined by veth
    pairs on a bridge in another namespace; names unique to this process and subnet."""

    _counter = itertools.count()

    def __init__(self, hosts):
        self.prefix = f"orvo{os.getpid()}s{next(Subnet._counter)}"
        self.namespaces = []
        try:
            bridge = self._namespace("br")
            ip("-n", bridge, "link", "add", "br0", "type", "bridge")
            ip("-n", bridge, "link", "set", "br0", "up")
            for index in range(hosts):
                host = self._namespace(f"h{index}")
                ip("-n", bridge, "link", "add", f"p{index}", "type", "veth", "peer", "name", "eth0", "netns", host)
                ip("-n", bridge, "link", "set", f"p{index}", "master", "br0")
                ip("-n", bridge, "link", "set", f"p{index}", "up")
                ip("-n", host, "addr", "add", f"{self.address(index)}/24", "brd", "+", "dev", "eth0")
                ip("-n", host, "link", "set", "eth0", "up")
                ip("-n", host, "link", "set", "lo", "up")
        except Exception:
            self.close()
            raise

    def _namespace(self, suffix):
        name = self.prefix + suffix
        ip("netns", "add", name)
        self.namespaces.append(name)
        return name

    def host(self, index):
        return self.namespaces[index + 1]

    @staticmethod
    def address(index):
        return f"198.51.100.{index + 1}"

    def close(self):
        for name in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=10, env=child_env())
        self.namespaces = []
