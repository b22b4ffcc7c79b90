"""The helpers' check of how the processes a test starts end: a script node ended by a signal
the test never sent, or a child whose standard error holds a sanitizer report, fails the test
even when every reply it gave looked right."""
import re
import signal
import subprocess
import sys

import pytest

from child_end import check_end
from script_node import NodeError, ScriptNode


def test_script_node_ended_by_someone_elses_signal_fails_its_close():
    node = ScriptNode()
    assert node.eval("1 + 1") == 2
    node.proc.send_signal(signal.SIGTERM)
    with pytest.raises(NodeError, match=r"script node killed by signal 15 \(SIGTERM\), expected: exited with status 0"):
        node.close()


def test_script_node_that_quits_passes():
    with ScriptNode() as node:
        assert node.eval("1 + 1") == 2
    assert node.exit_code == 0


@pytest.mark.parametrize("report", [
    "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010",
    "core/Core.cpp:12:5: runtime error: signed integer overflow",
    "WARNING: ThreadSanitizer: data race (pid=7)",
    "==7==ERROR: LeakSanitizer: detected memory leaks",
])
def test_sanitizer_report_fails_whatever_the_exit_status(report):
    done = subprocess.run([sys.executable, "-c", f"import sys; print('ok'); sys.stderr.write({report!r} + '\\n')"],
                          capture_output=True, text=True, timeout=30)
    with pytest.raises(AssertionError, match=re.escape("child wrote a sanitizer report:\n" + report)):
        check_end("child", done.returncode, done.stderr)
    check_end("child", done.returncode, "a plain diagnostic\n")
