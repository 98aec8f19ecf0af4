#!/usr/bin/env bash
# The picture of the three read modes for the README: docs/interp-spectra.png, the spectra
# of a 440 Hz grain from a 2048-point sine table at 44.1 kHz read truncated ("interp 0"),
# linear ("interp 1") and four-point ("interp 2"), rendered by the real Pd with the module
# of a fresh release build (scripts/interp_spectra.py), and each one's error against the
# exact sine. Usage: [MOTLET_BUILD=DIR] scripts/interp-spectra.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/interp-spectra.png}")
. scripts/deps.sh
need_packages puredata-core puredata-dev cmake g++ make python3-numpy python3-soundfile \
    python3-matplotlib

# MOTLET_BUILD=DIR takes the module of a build at hand instead of making a fresh one
if [ -n "${MOTLET_BUILD:-}" ]; then
    build=$(realpath "$MOTLET_BUILD")
else
    build=$(mktemp -d /tmp/motlet-spectra-build.XXXXXX)
    trap 'rm -rf "$build"' EXIT
    echo "== build (release)"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMOTLET_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null 2>&1
fi
ls "$build"/motlet~.pd_linux >/dev/null
echo "== render and draw"
mkdir -p "$(dirname "$out")"
/usr/bin/python3 scripts/interp_spectra.py --module-dir "$build" --out "$out"
