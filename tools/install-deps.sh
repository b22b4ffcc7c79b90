#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the demo, the tests and the benchmark
# need and the machine does not have yet (one apt-get update, then one apt-get install).
set -euo pipefail

# pkgconf, dpkg-dev and file: the install test builds against pkg-config and packs the Debian
# package (dpkg-shlibdeps finds its dependencies); tshark: the dissector test; libzmq3-dev: the
# benchmark's messaging-library comparison; libcli11-dev: the command-line parser of the orvo tool;
# python3-mypy: the type stub's check against the module and the type check of the examples;
# clang and libfuzzer-14-dev: the fuzz targets (libFuzzer with the sanitizers); gdb: the threads of a
# node process that does not end are shown in its test's failure; libcpp-httplib-dev: the HTTP server
# of the metrics endpoint and the dashboard; python3-prometheus-client: the metrics test's parser;
# chromium and python3-websocket: the dashboard's test in a headless browser over its DevTools protocol.
packages=(g++ make cmake libgtest-dev pybind11-dev nlohmann-json3-dev python3 python3-dev python3-pytest iproute2
          pkgconf dpkg-dev file tshark libzmq3-dev libcli11-dev python3-mypy clang libfuzzer-14-dev gdb
          libcpp-httplib-dev python3-prometheus-client chromium python3-websocket)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    # Wireshark's packages ask whether users other than root may capture: they may not.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
