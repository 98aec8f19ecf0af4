#!/usr/bin/env bash
# The mixing loop as WebAssembly under node against the native build: bench/timing_driver.cpp
# (the per-block routine through the stand-in host, 512 sounding grains in blocks of 64,
# timed with the clock) built natively (build-bench, every build of the loop) and with
# emscripten with and without -msimd128, the four in turn on one core; prints the medians of
# ns per grain-sample and the ratios. Not part of the tests.
# Usage: scripts/bench-wasm.sh [BLOCKS] [ROUNDS] [TURNS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
. scripts/platform-cache.sh
need_packages cmake make g++ libgtest-dev libbenchmark-dev puredata-dev emscripten nodejs node-acorn
emscripten_env
blocks=${1:-1000}
rounds=${2:-3}
turns=${3:-5}
build=build-bench
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DMOTLET_BENCH=ON >/dev/null
cmake --build $build -j"$jobs" --target motlet_timing >/dev/null

# the object's units with the module's flags, the stand-in host and the driver as the
# native build compiles them (exceptions in the host only, as there)
wasm() # FOLDER FLAGS...
{
    local dir=$1 f
    shift
    rm -rf "$dir" && mkdir -p "$dir"
    for f in source/motlet_*.cpp; do
        em++ -std=c++17 -O3 -Wall -Wextra -fno-exceptions -fno-rtti -ffp-contract=off \
            -DPD_FLOATSIZE=32 -Isource -I/usr/include/pd "$@" -c "$f" -o "$dir/$(basename "$f" .cpp).o" &
    done
    wait
    em++ -std=c++17 -O2 -ffp-contract=off -DPD_FLOATSIZE=32 -Isource -Itests/host -Ibench \
        -I/usr/include/pd "$@" tests/host/pd_host.cpp bench/timing_driver.cpp "$dir"/*.o \
        -sALLOW_MEMORY_GROWTH=1 -sWASM_ASYNC_COMPILATION=0 -sEXIT_RUNTIME=1 -o "$dir/timing.js"
}
wasm $build/wasm-simd -msimd128
wasm $build/wasm

# the four in turn, TURNS times, on one core: this machine's load moves the wall times by
# tens of percent from one minute to the next, and turns compare each four in one moment
figure() { sed -n 's/.*ns_per_grain_sample //p'; }
echo "== machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1); node $(node --version)"
core=$(( $(nproc) - 1 ))
all=()
for t in $(seq "$turns"); do
    for run in "$build/bench/motlet_timing 0" "$build/bench/motlet_timing 1" \
               "node $build/wasm-simd/timing.js 0" "node $build/wasm/timing.js 0"; do
        # shellcheck disable=SC2086
        all+=("$(taskset -c "$core" $run 512 64 "$blocks" "$rounds" | figure)")
    done
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
pick() { local i=$1 v=(); for ((k = i; k < ${#all[@]}; k += 4)); do v+=("${all[k]}"); done; median "${v[@]}"; }
best=$(pick 0)
base=$(pick 1)
simd=$(pick 2)
scalar=$(pick 3)
echo "   each of $turns turns (ns per grain-sample: native best, baseline, SIMD, no SIMD): ${all[*]}"
/usr/bin/python3 - "$best" "$base" "$simd" "$scalar" <<'PY'
import sys
best, base, simd, scalar = map(float, sys.argv[1:])
print(f"512 grains, blocks of 64, ns per grain-sample (median of the turns):")
print(f"  native, the best build of the loop (AVX-512 or AVX2 where there is one)  {best:7.3f}")
print(f"  native, the baseline build (SSE2 on x86-64)                    {base:7.3f}")
print(f"  WebAssembly with SIMD (-msimd128), node                        {simd:7.3f}"
      f"   {simd / best:.2f} x the best native, {simd / base:.2f} x the baseline")
print(f"  WebAssembly without SIMD, node                                 {scalar:7.3f}"
      f"   {scalar / best:.2f} x the best native, {scalar / simd:.2f} x with SIMD")
PY
