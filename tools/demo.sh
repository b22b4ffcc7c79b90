#!/usr/bin/env bash
# Builds the library and the script module, then runs the demos: data objects in one script,
# then two nodes exchanging objects over loopback, first with engine threads, then with node B
# driven from its script's own loop; then a master and two nodes joining its network, on hosts
# of a namespace subnet (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build -j"$(nproc)" --target pyorvoiot
export PYTHONPATH="$PWD/build"
/usr/bin/python3 examples/ddo_demo.py
/usr/bin/python3 examples/two_nodes.py
/usr/bin/python3 examples/two_nodes.py --loop
/usr/bin/python3 examples/formation.py
