#!/usr/bin/env bash
# The double-precision build: motlet~ for Pd compiled with PD_FLOATSIZE 64, built from
# scratch in build-double/ (module motlet~.linux-CPU-64.so), with the stand-in tests run
# against it. Fails on any compiler warning in that build. Usage: scripts/test-double.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake make g++ libgtest-dev puredata-dev

jobs=$(nproc 2>/dev/null || echo 2)
echo "== build (release, double precision)"
rm -rf build-double
cmake -S . -B build-double -DCMAKE_BUILD_TYPE=Release -DMOTLET_FLOATSIZE=64 >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake --build build-double -j"$jobs" >"$log" 2>&1; then
    cat "$log"
    exit 1
fi
if grep -q "warning:" "$log"; then
    grep -A3 "warning:" "$log"
    echo "== the double-precision build has $(grep -c 'warning:' "$log") compiler warning(s)" >&2
    exit 1
fi
ls build-double/motlet~.*-64.so
echo "== tests (double precision, stand-in)"
ctest --test-dir build-double --output-on-failure -j"$jobs" -L standin
