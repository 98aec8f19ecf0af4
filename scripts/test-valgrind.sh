#!/usr/bin/env bash
# Renders each patch holding a motlet~ among the examples (examples/*.pd) and the
# workouts (tests/rt/render/*.pd) through the real Pd once under valgrind's memcheck,
# with the module of BUILD_DIR (default build-test). Fails on any memcheck error, on a
# definitely lost block whose stack names motlet~, when Pd can't create the object or
# when the module isn't loaded. Each patch is opened next to a small driver patch that
# switches audio on, lets 3 s of logical time pass (a patch may quit earlier), closes the
# patch, which frees its instances, and quits. Then the real-Pd runs that free arrays
# under sounding grains (1024 and 4,410,000 points; tests/pd/run_pd.py freed freed_large)
# run once more under memcheck, with those that free a recorded array while its redraw is
# pending (cleared: DSP off, the subpatch switched off, the tick of the redraw) and that
# reallocate an array by Alt-clicks on its graph (resized: recorded, and read by a grain):
# no error, no invalid read or write. Usage:
# scripts/test-valgrind.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages valgrind puredata-core python3-numpy python3-soundfile

build=$(realpath "${1:-build-test}")
[ -f "$build/motlet~.pd_linux" ] || { echo "no module in $build: build it first"; exit 1; }
failed=0
# an example of multichannel cords needs Pd 0.54 or later, which Debian's 0.53 here is not:
# scripts/test-platforms.sh renders those in Pd 0.56
examples=()
for f in examples/*.pd; do
    grep -q "^#X obj [0-9-]* [0-9-]* snake~ " "$f" && { echo "valgrind: $f left to the Pd 0.56 step (multichannel cords)"; continue; }
    examples+=("$f")
done
/usr/bin/python3 tests/pd/memcheck_renders.py --module-dir "$build" "${examples[@]}" \
    tests/rt/render/*.pd || failed=1
[ -f "$build/tests/pd/helpers/nancount~.pd_linux" ] || { echo "no nancount~ in $build/tests/pd/helpers"; exit 1; }
if /usr/bin/python3 tests/pd/run_pd.py --pd pd --module-dir "$build" \
        --helper-dir "$build/tests/pd/helpers" --patches tests/pd/patches --valgrind \
        freed freed_large cleared resized; then
    echo "valgrind: freed arrays of 1024 and 4410000 points, cleared and resized arrays clean"
else
    failed=1
fi
exit "$failed"
