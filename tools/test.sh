#!/usr/bin/env bash
# Builds everything and runs every test, then does the same again with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
jobs=$(nproc)

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DPython3_EXECUTABLE=/usr/bin/python3 -DORVO_BUILD_TESTS=ON "$@"
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DORVO_SANITIZE=ON
# Every fuzz target for a short while on its seed corpus (ORVO_FUZZ_SECONDS each).
bash tools/fuzz.sh
echo "All tests passed, plain and under the sanitizers."
