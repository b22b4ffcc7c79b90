#!/usr/bin/env bash
# Builds everything and runs every test, then does the same again with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the suites that exercise threads under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
jobs=$(nproc)

# Extra ctest arguments, and a command to build and test under (the build runs the test
# programs too, to list their tests), for the next run_suite.
ctest_args=()
launcher=()

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DPython3_EXECUTABLE=/usr/bin/python3 -DORVO_BUILD_TESTS=ON "$@"
    "${launcher[@]}" cmake --build "$dir" -j"$jobs"
    "${launcher[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 "${ctest_args[@]}"
}

# GCC's ThreadSanitizer needs its shadow memory at fixed addresses, which a wide address
# randomisation range (vm.mmap_rnd_bits above 28) can take ("unexpected memory mapping"): its
# tests are then built and run without randomisation, or with the range narrowed when that
# is refused.
tsan_launcher() {
    local bits
    bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
    if [ "$bits" -le 28 ]; then
        return
    fi
    if setarch "$(uname -m)" -R true 2>/dev/null; then
        launcher=(setarch "$(uname -m)" -R)
    elif [ "$(id -u)" = 0 ]; then
        sysctl -qw vm.mmap_rnd_bits=28
    else
        echo "ThreadSanitizer needs vm.mmap_rnd_bits <= 28 or setarch -R" >&2
        exit 1
    fi
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DORVO_SANITIZE=ON
tsan_launcher
ctest_args=(-L threads)
run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_TSAN=ON
# Every fuzz target for a short while on its seed corpus (ORVO_FUZZ_SECONDS each).
bash tools/fuzz.sh
echo "All tests passed, plain and under the sanitizers."
