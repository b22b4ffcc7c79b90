#!/usr/bin/env bash
# Builds the library and the script module, then runs the node demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build -j"$(nproc)" --target pyorvoiot
PYTHONPATH="$PWD/build" /usr/bin/python3 examples/ddo_demo.py
