"""The include rule of the library's folders (tools/check_includes.py): the source tree keeps
it, and the check finds each way of breaking it in a small tree of its own."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(os.environ["ORVO_SOURCE_DIR"])
CHECK = SOURCE / "tools" / "check_includes.py"

CASES = [
    # (what, file, line, breaks the rule)
    ("the engine includes the agent", "core/Engine.cpp", '#include "agent/Network.h"', True),
    ("the driver table includes the engine", "drivers/Table.cpp", '#include "core/Core.h"', True),
    ("a message includes the agent from a subfolder", "messages/sub/Kind.h", '#include "agent/Agent.h"', True),
    ("time sync includes the agent by a relative path", "timesync/Sync.cpp", '#include "../agent/Network.h"', True),
    ("the runtime includes the engine in angle brackets", "runtime/Clock.h", "#  include <core/EngineLock.h>", True),
    ("the agent includes the engine", "agent/Agent.h", '#include "core/Core.h"', False),
    ("the engine includes the drivers", "core/Core.h", '#include "drivers/IDriverEvent.h"', False),
    ("a comment names an agent header", "core/Core.cpp", "// the agent's agent/Network.h says why", False),
    ("a relative include within the folder", "core/Engine.cpp", '#include "../core/EngineLock.h"', False),
]


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=60)


def test_the_source_tree_keeps_the_rule():
    done = run_check(SOURCE)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("file, line, breaks", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_check_finds_an_include_from_a_layer_above(tmp_path, file, line, breaks):
    source = tmp_path / file
    source.parent.mkdir(parents=True)
    source.write_text(f"// a file\n#include <cstdint>\n{line}\n")
    done = run_check(tmp_path)
    assert done.returncode == (1 if breaks else 0), done.stdout + done.stderr
    assert (f"{file}:3:" in done.stdout) == breaks
