#!/usr/bin/env bash
# The short fuzz run of the test command: builds the fuzz targets (fuzz/, clang with
# libFuzzer, AddressSanitizer and UBSan) in build-fuzz, then fuzzes from the repository's
# corpus, which it replays first, on up to 8 cores until RUNS executions in all or
# SECONDS have passed (defaults 1000000 and 300). Every fourth worker (and, on two or
# three cores, the last) runs motlet_fuzz_mc, the stand-in as a Pd with multichannel cords
# (cords of 1 to 8 channels into every signal inlet); the others motlet_fuzz, a Pd without
# them. New inputs go to a scratch folder, not into fuzz/corpus. Fails on any finding,
# and leaves it in build-fuzz/findings/.
# Usage: scripts/test-fuzz.sh [RUNS] [SECONDS]      (the long run: see fuzz/README.md)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake make clang libclang-rt-14-dev

runs=${1:-1000000}
seconds=${2:-300}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cxx=$(command -v clang++-14 || command -v clang++)
cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build build-fuzz -j"$jobs" >/dev/null
mkdir -p build-fuzz/findings
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
per_job=$(( (runs + jobs - 1) / jobs ))
pids=()
targets=()
for i in $(seq 1 "$jobs"); do
    mkdir -p "$work/corpus-$i"
    target=motlet_fuzz
    if [ $((i % 4)) -eq 0 ] || { [ "$jobs" -gt 1 ] && [ "$jobs" -lt 4 ] && [ "$i" -eq "$jobs" ]; }; then
        target=motlet_fuzz_mc
    fi
    targets+=("$target")
    build-fuzz/$target -runs="$per_job" -max_total_time="$seconds" -timeout=1 \
        -print_final_stats=1 -artifact_prefix=build-fuzz/findings/ -seed="$i" \
        "$work/corpus-$i" fuzz/corpus >"$work/log-$i" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        failed=1
        echo "fuzz: worker $((i + 1)) (${targets[$i]}) found something:"
        grep -a -E "motlet~ fuzz:|ERROR|SUMMARY|runtime error|Test unit written" "$work/log-$((i + 1))" | head -20
    fi
done
total=$(cat "$work"/log-* | grep -a -oE "stat::number_of_executed_units: [0-9]+" | awk '{s += $2} END {print s + 0}')
if [ "$failed" -ne 0 ]; then
    echo "fuzz: FAILED after $total executions; replay with build-fuzz/TARGET FILE (the worker's target)"
    exit 1
fi
echo "fuzz: $total executions on $jobs cores from $(ls fuzz/corpus | wc -l) corpus files, no finding"
