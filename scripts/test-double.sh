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
# every compiler warning is an error in this build (CMake's -Werror for the compiler used)
cmake -S . -B build-double -DCMAKE_BUILD_TYPE=Release -DMOTLET_FLOATSIZE=64 \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake --build build-double -j"$jobs" >"$log" 2>&1; then
    cat "$log"
    echo "== the double-precision build failed (a compiler warning counts as an error)" >&2
    exit 1
fi
ls build-double/motlet~.*-64.so
echo "== tests (double precision, stand-in)"
ctest --test-dir build-double --output-on-failure -j"$jobs" -L standin
