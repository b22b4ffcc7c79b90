"""The dashboard in a real browser: three nodes exchange objects (A serves its figures), the
tool's dashboard reads A's endpoint, and headless Chromium, driven over its DevTools protocol,
shows the three nodes and A's links to the other two, sees a figure change once more objects
are pushed, keeps a screenshot in the build's test-output folder, and reports no console error.
Skipped, saying why, only where the browser cannot start."""
import base64
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import pytest
import websocket

from polling import wait_until
from subnet import child_env, free_tcp_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings"))
from script_node import ScriptNode  # noqa: E402  (the script suites' node harness)

TOOL = os.environ["ORVO_TOOL"]
OUTPUT = os.path.join(os.environ.get("ORVO_BUILD_DIR", tempfile.gettempdir()), "test-output")
WAIT = 30.0
INET4 = "orvo._LINK_INET4"
IDS = {name: f"0x{number:04x}000000000000" for name, number in (("a", 1), ("b", 2), ("c", 3))}
# Without the background-networking flags the browser tries addresses beyond this machine.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0"]


class Browser:
    """Headless Chromium with a profile of its own, one page driven over the DevTools protocol;
    every console error, uncaught exception and error log entry of the page is kept."""

    def __init__(self, profile):
        binary = shutil.which("chromium")
        if binary is None:
            pytest.skip("chromium is not installed (tools/install-deps.sh installs it)")
        self.proc = subprocess.Popen([binary, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", "about:blank"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=child_env())
        active = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + WAIT
        while not os.path.exists(active) or not open(active).read().strip():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                pytest.skip("chromium could not start: " + self.proc.stderr.read().decode(errors="replace")[-2000:])
            time.sleep(0.1)
        port = int(open(active).read().split()[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=WAIT) as answer:
            page = next(t for t in json.load(answer) if t["type"] == "page")
        self.socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=WAIT, suppress_origin=True)
        self.ids = itertools.count(1)
        self.problems = []
        for domain in ("Page", "Runtime", "Log"):
            self.call(f"{domain}.enable")
        self.call("Emulation.setDeviceMetricsOverride", width=1400, height=1000, deviceScaleFactor=1, mobile=False)

    def call(self, method, **params):
        ident = next(self.ids)
        self.socket.send(json.dumps({"id": ident, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == ident:
                assert "error" not in message, message
                return message["result"]
            self._note(message)

    def _note(self, event):
        method, params = event.get("method"), event.get("params", {})
        if method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
            self.problems.append(["console", [a.get("value", a.get("description")) for a in params["args"]]])
        elif method == "Runtime.exceptionThrown":
            self.problems.append(["exception", params["exceptionDetails"]])
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            self.problems.append(["log", params["entry"]])

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        assert "exceptionDetails" not in result, result
        return result["result"].get("value")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def close(self):
        if getattr(self, "socket", None):
            self.socket.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=WAIT)


@pytest.fixture
def three_nodes():
    """A (node 1, serving its figures) with B (2) and C (3), each of them mapping A and A them."""
    ports = {name: free_tcp_port() for name in IDS}
    nodes = {name: ScriptNode() for name in IDS}
    peers = {"a": ["b", "c"], "b": ["a"], "c": ["a"]}
    for number, name in enumerate(IDS, 1):
        w = nodes[name]
        assert w.eval(f"w.setupNode(1, {number}, {INET4}, '127.0.0.1:{ports[name]}')") == "orvo_error_t.ERROR_NONE"
        for other in peers[name]:
            din = list(IDS).index(other) + 1
            assert w.eval(f"w.map({din}, {INET4}, '127.0.0.1:{ports[other]}')") == "orvo_error_t.ERROR_NONE"
        w.eval("w.setDDOPolicy(orvo.ddo_policy_retry_on_failure)")
        w.eval("w.setOptions(orvo.option_set_ddo_rx_buffer_size, 1 << 16)")
        assert w.eval("w.doPerform(orvo.PERFORM_CORE_THREAD)") == "orvo_error_t.ERROR_NONE"
    yield nodes
    for node in nodes.values():
        node.close()


def push(node, din, count):
    for n in range(count):
        assert node.eval(f"w.push({din}, ddo(42, b'object %d' % {n}))") == "orvo_error_t.ERROR_NONE"


def test_the_page_shows_the_nodes_their_links_and_a_figure_that_changes(three_nodes, tmp_path):
    a, b, c = three_nodes["a"], three_nodes["b"], three_nodes["c"]
    push(b, 1, 3)
    push(c, 1, 2)
    push(a, 2, 1)
    push(a, 3, 1)
    for _ in range(5):
        a.wait_event("ddoReceived")
    metrics_port = a.eval("w.serveMetrics('127.0.0.1:0')")
    dashboard = subprocess.Popen([TOOL, "dashboard", "--http", "127.0.0.1:0", "--attach",
                                  f"127.0.0.1:{metrics_port}", "--interval", "300", "--json"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    browser = None
    try:
        url = json.loads(dashboard.stdout.readline())["url"]
        browser = Browser(str(tmp_path / "profile"))
        browser.call("Page.navigate", url=url)

        def graph():
            return browser.evaluate("""({
                nodes: [...document.querySelectorAll('#graph g.node')].map(g => g.dataset.id).sort(),
                links: [...document.querySelectorAll('#graph line.link.direct')]
                    .map(l => [l.dataset.from, l.dataset.to]).sort(),
            })""")

        wait_until("the graph shows three nodes", lambda: len(graph()["nodes"]) == 3, WAIT, pause=0.1)
        shown = graph()
        assert shown["nodes"] == sorted(IDS.values())
        assert shown["links"] == [[IDS["a"], IDS["b"]], [IDS["a"], IDS["c"]]]
        objects_of_b = f"document.querySelector('#peers tr[data-id=\"{IDS['b']}\"] td[data-field=objects]').textContent"
        assert browser.evaluate(objects_of_b) == "3 / 1"

        push(b, 1, 4)
        wait_until("B's objects in reach 7 on the page", lambda: browser.evaluate(objects_of_b) == "7 / 1", WAIT,
                   pause=0.1)
        os.makedirs(OUTPUT, exist_ok=True)
        browser.screenshot(os.path.join(OUTPUT, "dashboard.png"))
        print("screenshot:", os.path.join(OUTPUT, "dashboard.png"))
        assert browser.problems == []
    finally:
        if browser is not None:
            browser.close()
        dashboard.send_signal(signal.SIGINT)
        _, err = dashboard.communicate(timeout=WAIT)
    assert dashboard.returncode == 0, err
