#!/usr/bin/env bash
# Renders each patch holding a motlet~ among the examples (examples/*.pd) and the
# workouts (tests/rt/render/*.pd) through the real Pd once under valgrind's memcheck,
# with the module of BUILD_DIR (default build-test). Fails on any memcheck error, on a
# definitely lost block whose stack names motlet~, when Pd can't create the object or
# when the module isn't loaded. Each patch is opened next to a small driver patch that
# switches audio on, lets 3 s of logical time pass (a patch may quit earlier), closes the
# patch, which frees its instances, and quits. Then the real-Pd runs that free arrays
# under sounding grains (1024 and 4,410,000 points; tests/pd/run_pd.py freed freed_large)
# run once more under memcheck: no error, no invalid read. Usage:
# scripts/test-valgrind.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages valgrind puredata-core python3-numpy python3-soundfile

build=$(realpath "${1:-build-test}")
[ -f "$build/motlet~.pd_linux" ] || { echo "no module in $build: build it first"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
rendered=0
for patch in examples/*.pd tests/rt/render/*.pd; do
    [ -f "$patch" ] || continue
    src=$(dirname "$patch")
    name=$(basename "$patch")
    if ! grep -q "motlet~" "$patch"; then
        echo "valgrind: $patch holds no motlet~, skipped"  # a driver such as render.pd
        continue
    fi
    rendered=$((rendered + 1))
    dir="$work/${name%.pd}"
    cp -r "$src" "$dir"
    cat > "$dir/valgrind-driver.pd" <<PD
#N canvas 0 0 400 300 12;
#X obj 10 10 loadbang;
#X msg 10 40 \; pd dsp 1;
#X obj 10 70 delay 3000;
#X msg 10 100 \; pd dsp 0 \; pd-$name menuclose 1;
#X obj 10 130 delay 10;
#X msg 10 160 \; pd quit;
#X connect 0 0 1 0;
#X connect 0 0 2 0;
#X connect 2 0 3 0;
#X connect 2 0 4 0;
#X connect 4 0 5 0;
PD
    rc=0
    (cd "$dir" && timeout 600 valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
        --show-leak-kinds=definite --errors-for-leak-kinds=none --num-callers=40 \
        --log-file=memcheck.log pd -nogui -noaudio -noprefs -nostdpath -nrt -batch -stderr \
        -path "$build" -open "$name" -open valgrind-driver.pd >pd.log 2>&1) || rc=$?
    problems=()
    [ "$rc" -eq 0 ] || problems+=("valgrind/Pd exit code $rc")
    grep -q "couldn't create" "$dir/pd.log" && problems+=("Pd couldn't create an object")
    grep -q "^motlet~ by" "$dir/pd.log" || problems+=("the module was not loaded")
    # a leak record runs from "definitely lost in loss record" to the next blank line
    if awk '/definitely lost in loss record/ {r=1} r && /motlet/ {found=1} /^==[0-9]+== $/ {r=0}
            END {exit !found}' "$dir/memcheck.log"; then
        problems+=("a definitely lost block allocated by motlet~")
    fi
    summary=$(grep -E "ERROR SUMMARY|definitely lost:" "$dir/memcheck.log" | sed 's/^==[0-9]*== *//' | tr '\n' ' ')
    if [ ${#problems[@]} -eq 0 ]; then
        echo "valgrind: $patch: $summary"
    else
        failed=1
        echo "valgrind: $patch FAILED: ${problems[*]}"
        cat "$dir/pd.log" "$dir/memcheck.log" | tail -80
    fi
done
[ "$rendered" -gt 0 ] || { echo "valgrind: no patch with motlet~ to render"; exit 1; }
[ -f "$build/tests/pd/helpers/nancount~.pd_linux" ] || { echo "no nancount~ in $build/tests/pd/helpers"; exit 1; }
if /usr/bin/python3 tests/pd/run_pd.py --pd pd --module-dir "$build" \
        --helper-dir "$build/tests/pd/helpers" --patches tests/pd/patches --valgrind \
        freed freed_large; then
    echo "valgrind: freed arrays of 1024 and 4410000 points clean"
else
    failed=1
fi
[ "$failed" -eq 0 ] && echo "valgrind: $rendered renders clean"
exit "$failed"
