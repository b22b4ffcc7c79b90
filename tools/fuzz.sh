#!/usr/bin/env bash
# Builds the fuzz targets with clang (build-fuzz) and runs each on a copy of its seed corpus,
# so the repository is left as it is. Fails when a target finds a crash, a sanitizer report or
# a broken check; the input that did it is kept in the run's folder, which is then printed.
#
#   tools/fuzz.sh                      every target for ORVO_FUZZ_SECONDS (default 20) each
#   tools/fuzz.sh frame_decoder ...    only those targets
#   ORVO_FUZZ_SECONDS=3600 ORVO_FUZZ_KEEP=/some/dir tools/fuzz.sh
#                                      an hour each, the grown corpora kept in /some/dir
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${ORVO_FUZZ_SECONDS:-20}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(frame_decoder connection_header discovery_beacon setup_file backup_file)
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DORVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")

work=${ORVO_FUZZ_KEEP:-$(mktemp -d)}
mkdir -p "$work"
failed=()
for target in "${targets[@]}"; do
    corpus="$work/$target"
    mkdir -p "$corpus"
    cp tests/fuzz/corpus/"$target"/* "$corpus"/
    echo "== fuzz_$target: ${seconds}s"
    # Leaks are looked for at exit too; a timeout or an out-of-memory counts as a fault.
    if ! build-fuzz/tests/fuzz/fuzz_"$target" "$corpus" -max_total_time="$seconds" -timeout=20 \
            -rss_limit_mb=3072 -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/$target-" \
            >"$work/$target.log" 2>&1; then
        failed+=("$target")
        tail -n 60 "$work/$target.log"
    else
        grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" "$work/$target.log" || true
    fi
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "Fuzzing found faults in: ${failed[*]} (inputs and logs in $work)"
    exit 1
fi
[ -n "${ORVO_FUZZ_KEEP:-}" ] || rm -rf "$work"
echo "Fuzzing: ${#targets[@]} targets ran ${seconds}s each without a fault."
