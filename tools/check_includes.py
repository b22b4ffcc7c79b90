#!/usr/bin/env python3
"""Checks the include rule of the library's folders: a layer includes only the headers of the
layers below it. Nothing under the agent includes a header of agent/, and nothing under the
engine includes a header of core/ (the interfaces through which a lower layer calls up live in
that lower layer's own folder).

    check_includes.py [SOURCE_DIR]

Prints every include that breaks the rule, with its file and line, and exits 1; exits 0 when
there is none."""
import os
import re
import sys
from pathlib import Path

# A folder, and the folders whose files may not include its headers.
BELOW = {
    "agent": ["core", "protocol", "drivers", "nodes", "messages", "timesync", "runtime"],
    "core": ["protocol", "drivers", "nodes", "messages", "runtime"],
}
INCLUDE = re.compile(r'\s*#\s*include\s*[<"]([^>"]+)[>"]')
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def included_path(root, source, name):
    """The header as a path from the source root: relative includes are resolved against the
    including file's folder."""
    if name.startswith("."):
        return Path(os.path.normpath(source.parent / name)).relative_to(root).as_posix()
    return name


def violations(root):
    for upper, folders in BELOW.items():
        for folder in folders:
            for source in sorted((root / folder).rglob("*")):
                if source.suffix not in SOURCES or not source.is_file():
                    continue
                lines = source.read_text(errors="replace").splitlines()
                for number, line in enumerate(lines, start=1):
                    match = INCLUDE.match(line)
                    if match is None:
                        continue
                    header = included_path(root, source, match.group(1))
                    if header.startswith(upper + "/"):
                        yield f"{source.relative_to(root)}:{number}: includes {header} from the layer above"


def main(argv):
    root = Path(argv[1] if len(argv) > 1 else Path(__file__).resolve().parent.parent).resolve()
    found = list(violations(root))
    for text in found:
        print(text)
    if found:
        print(f"{len(found)} include(s) against the layer rule", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
