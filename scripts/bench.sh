#!/usr/bin/env bash
# The benchmarks, from a fresh clone: installs what they need, builds the object in
# release mode with the benchmarks, then runs
#   1. Google Benchmark of the per-block routine (ns per grain-sample, ns per empty block),
#      of a 512-grain "spray" and of a 4096-grain one that steals from a full pool;
#   2. instruction counts of the per-block routine at 1, 8, 64 and 512 grains, per build of
#      the mixing loop (also with -channels 8 and 64 against two): callgrind for the builds
#      valgrind runs, a count by single steps (bench/step_driver.cpp) for the AVX-512
#      build, which valgrind can't run;
#   3. the builds' times side by side: whole renders in turn, median of paired rounds;
#   4. callgrind instruction counts of a stream of grains, placed by messages and by the
#      trigger inlet, and of the per-block routine with every stream switch off; of the
#      live input's recording, and of grains on a live buffer against a still one;
#   5. real Pd off line: motlet~ against a vanilla-Pd granular patch at 512 and 8 grains.
# Not part of the tests. Usage: scripts/bench.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake make g++ libgtest-dev libbenchmark-dev valgrind puredata-core puredata-dev python3 python3-numpy python3-soundfile

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc 2>/dev/null || echo 2)
build=build-bench
out=$build/bench-results
echo "== build (release, benchmarks on)"
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DMOTLET_BENCH=ON >/dev/null
cmake --build $build -j"$jobs" --target motlet motlet_bench motlet_callgrind \
    motlet_streams_callgrind motlet_mcstreams_callgrind motlet_live_callgrind motlet_stepcount >/dev/null
mkdir -p $out
echo "== machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores"

echo "== Google Benchmark: per-block routine and spray"
min_time=0.5
[ $quick = 1 ] && min_time=0.05
$build/bench/motlet_bench --benchmark_min_time=$min_time --benchmark_format=console \
    --benchmark_out=$out/google.json --benchmark_out_format=json | tee $out/google.txt

echo "== instructions of the per-block routine (512 grains unless said)"
blocks64=400
blocks1024=40
[ $quick = 1 ] && blocks64=50 && blocks1024=5
callgrind() # path grains n blocks [interp [channels [sources]]] -> prints instructions and grain-samples
{
    local f=$out/callgrind.$1.$2.$3.${5:-0}.${6:-2}.${7:-1}.out
    valgrind --tool=callgrind --toggle-collect=motlet_perform --callgrind-out-file=$f \
        $build/bench/motlet_callgrind "$1" "$2" "$3" "$4" ${5:-} ${6:-} ${7:-} 2>/dev/null >$f.txt
    echo "$(awk '/^summary:/{print $2}' $f) $(awk '{print $NF}' $f.txt)"
}
per() { /usr/bin/python3 -c "print('%.2f' % ($1 / $2))"; }
for path in 1 2; do
    name=baseline
    [ $path = 2 ] && name=avx2
    for n in 64 1024; do
        blocks=$blocks64
        [ $n = 1024 ] && blocks=$blocks1024
        for grains in 512 64 8 1; do
            read -r ir gs < <(callgrind $path $grains $n $blocks)
            echo "$name $grains grains n=$n: $(per $ir $gs) instructions per grain-sample"
        done
    done
    for mode in 1 2; do
        read -r ir gs < <(callgrind $path 512 64 $blocks64 $mode)
        echo "$name 512 grains n=64, interp $mode: $(/usr/bin/python3 -c "print('%.2f' % ($ir / $gs))") instructions per grain-sample"
    done
    # -channels N: each grain into its two nearest channels, the others cleared
    read -r ir2 gs2 < <(callgrind $path 512 64 $blocks64 0 2)
    for channels in 8 64; do
        read -r ir gs < <(callgrind $path 512 64 $blocks64 0 $channels)
        echo "$name 512 grains n=64, -channels $channels: $(/usr/bin/python3 -c "print('%.2f, %.3f times 2 channels' % ($ir / $gs, ($ir / $gs) / ($ir2 / $gs2)))") instructions per grain-sample"
    done
    # -sources S: each grain reads S arrays, the window once for all (limits: 2 sources at
    # most 1.6 times one, 4 at most 2.6 times)
    for mode in 0 1 2; do
        read -r ir1 gs1 < <(callgrind $path 512 64 $blocks64 $mode 2 1)
        for sources in 2 4; do
            read -r ir gs < <(callgrind $path 512 64 $blocks64 $mode 2 $sources)
            limit=1.6
            [ $sources = 4 ] && limit=2.6
            echo "$name 512 grains n=64, interp $mode, -sources $sources: $(/usr/bin/python3 -c "print('%.2f, %.2f times one source (at most $limit)' % ($ir / $gs, ($ir / $gs) / ($ir1 / $gs1)))") instructions per grain-sample"
        done
    done
    read -r ir gs < <(callgrind $path 0 64 1000)
    echo "$name empty block (n=64): $((ir / 1000)) instructions, $(/usr/bin/python3 -c "print('%.2f' % ($ir / 1000 / 512))") per slot"
done | tee $out/callgrind.txt
# valgrind hides AVX-512 from the program: that build's instructions are counted by single
# steps, a few thousand a second, so over fewer blocks
rm -f $out/avx512-routine.txt
if $build/bench/motlet_callgrind 3 0 64 1 >/dev/null 2>&1; then
    stepcount() # grains blocks [interp [channels]] -> prints instructions and grain-samples
    {
        $build/bench/motlet_stepcount 3 "$1" 64 "$2" ${3:-} ${4:-} |
            awk '/^path/{gs=$NF} /^instructions/{ir=$2} END{print ir, gs}'
    }
    for g in 512:2 64:10 8:50 1:200; do
        read -r ir gs < <(stepcount ${g%:*} ${g#*:})
        echo "avx512 ${g%:*} grains n=64: $(per $ir $gs) instructions per grain-sample (${g#*:} blocks, by single steps)"
        [ ${g%:*} = 512 ] && ir2=$ir && gs2=$gs
        [ ${g%:*} = 64 ] || echo "${g%:*}:$(per $ir $gs)" >>$out/avx512-routine.txt
    done
    for channels in 8 64; do
        read -r ir gs < <(stepcount 512 2 0 $channels)
        echo "avx512 512 grains n=64, -channels $channels: $(/usr/bin/python3 -c "print('%.2f, %.3f times 2 channels' % ($ir / $gs, ($ir / $gs) / ($ir2 / $gs2)))") instructions per grain-sample (by single steps)"
    done
    read -r ir gs < <(stepcount 0 200)
    echo "avx512 empty block (n=64): $((ir / 200)) instructions (by single steps)"
fi | tee $out/steps.txt

echo "== through Pd 0.53 under callgrind: lanes of \"grain\" messages, everything Pd does counted"
# valgrind runs the AVX2 build; with AVX-512 the routine's own count from the single steps
# above stands beside Pd's share
routines=()
[ -f $out/avx512-routine.txt ] && while read -r r; do routines+=(--routine "$r"); done <$out/avx512-routine.txt
/usr/bin/python3 bench/pd_callgrind.py $build --lanes 1,8,512 --seconds $([ $quick = 1 ] && echo 1 || echo 4) \
    "${routines[@]}" | tee $out/pd-callgrind.txt
rm -f $out/avx512-routine.txt

echo "== the builds side by side: whole renders in turn, median of paired rounds"
rounds=11
[ $quick = 1 ] && rounds=3
for g in 512:10000 8:300000; do
    /usr/bin/python3 bench/paired.py $build --grains ${g%:*} --blocks ${g#*:} --rounds $rounds
done | tee $out/paired.txt

echo "== callgrind: a stream of 1000 grains a second, 2000 blocks of 64"
streams_blocks=2000
[ $quick = 1 ] && streams_blocks=200
for mode in 0 1 2 3; do
    name="placed by messages"
    [ $mode = 1 ] && name="trigger"
    [ $mode = 2 ] && name="placed by messages, -pos and -rate connected"
    [ $mode = 3 ] && name="trigger, -pos and -rate connected"
    f=$out/callgrind.streams.$mode.out
    valgrind --tool=callgrind --toggle-collect=motlet_perform --toggle-collect=motlet_spray \
        --callgrind-out-file=$f $build/bench/motlet_streams_callgrind $mode 1000 64 \
        $streams_blocks 2>/dev/null >$f.txt
    echo "streams, $name (MODE $mode): $(awk '/^summary:/{print $2}' $f) instructions"
done | tee $out/streams.txt
# a cord of trigger streams (limit: 8 streams of 50 grains a second at most 1.1 times one
# of 400), and "route" on -mc 8 (each at most what "route pan" costs)
mcstreams() # K RATE [ROUTE [CHANNELS]] -> prints instructions
{
    local f=$out/callgrind.mcstreams.$1.$2.${3:-pan}.${4:-2}.out
    valgrind --tool=callgrind --toggle-collect=motlet_perform --callgrind-out-file=$f \
        $build/bench/motlet_mcstreams_callgrind "$1" "$2" 64 $((streams_blocks * 2)) ${3:-} ${4:-} \
        2>/dev/null >$f.txt
    awk '/^summary:/{print $2}' $f
}
one=$(mcstreams 1 400)
eight=$(mcstreams 8 50)
echo "trigger cord: 8 streams of 50 a second $eight instructions, one of 400 $one: $(/usr/bin/python3 -c "print('%.3f times (at most 1.1)' % ($eight / $one))")" | tee -a $out/streams.txt
pan=$(mcstreams 8 50 pan 8)
for route in stream cycle random; do
    r=$(mcstreams 8 50 $route 8)
    echo "route $route on -mc 8, 8 streams: $(/usr/bin/python3 -c "print('%.3f times route pan (at most 1)' % ($r / $pan))")" | tee -a $out/streams.txt
done
for grains in 0 8 512; do
    read -r ir gs < <(callgrind 2 $grains 64 $streams_blocks)
    echo "avx2, switches off, $grains grains: $ir instructions in $streams_blocks blocks"
done | tee -a $out/streams.txt

echo "== callgrind: the live input (-in), 64-sample blocks, against a still array of its length"
live_blocks=$blocks64
live() # mode grains [sources] -> instructions and samples
{
    local f=$out/callgrind.live.$1.$2.${3:-1}.out
    valgrind --tool=callgrind --toggle-collect=motlet_perform --callgrind-out-file=$f \
        $build/bench/motlet_live_callgrind "$1" "$2" 64 $live_blocks -1 "${3:-1}" 2>/dev/null >$f.txt
    echo "$(awk '/^summary:/{print $2}' $f) $(awk '{print $10, $12}' $f.txt)"
}
{
    read -r still _ < <(live 0 0)
    read -r rec samples _ < <(live 1 0)
    read -r frozen _ < <(live 2 0)
    echo "recording: $(/usr/bin/python3 -c "print('%.2f' % (($rec - $frozen) / $samples))") instructions per sample (recording against frozen), $(/usr/bin/python3 -c "print('%.2f' % (($rec - $still) / $samples))") against a still array"
    read -r rec2 _ < <(live 1 0 2)
    read -r frozen2 _ < <(live 2 0 2)
    echo "recording two sources (-sources 2): $(/usr/bin/python3 -c "print('%.2f' % (($rec2 - $frozen2) / $samples))") instructions per sample (recording against frozen), $(/usr/bin/python3 -c "print('%.2fx' % (($rec2 - $frozen2) / ($rec - $frozen)))") the recording of one"
    read -r still512 _ gs < <(live 0 512)
    read -r rec512 _ _ < <(live 1 512)
    echo "512 grains: $(/usr/bin/python3 -c "print('%.3f' % ($still512 / $gs))") instructions per grain-sample on a still array, $(/usr/bin/python3 -c "print('%.3f' % ($rec512 / $gs))") on a live one ($(/usr/bin/python3 -c "print('%+.2f' % (100 * ($rec512 / $still512 - 1)))") %, the recording included)"
} | tee $out/live.txt

echo "== real Pd, off line: 512 grains, motlet~ against a vanilla patch"
seconds=20
rounds=5
[ $quick = 1 ] && seconds=4 && rounds=2
/usr/bin/python3 bench/pd_compare.py $build --seconds $seconds --rounds $rounds \
    --workdir $out/pd | tee $out/pd.txt
echo "== real Pd, off line: 8 grains"
/usr/bin/python3 bench/pd_compare.py $build --seconds $seconds --rounds $rounds --lanes 8 \
    --workdir $out/pd8 | tee $out/pd8.txt

echo "== figures"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
runs = json.load(open(out + "/google.json"))["benchmarks"]
for b in runs:
    name = b["name"]
    if "per_grain_sample" in b:
        print("%-40s %7.3f ns per grain-sample" % (name, b["per_grain_sample"] * 1e9))
    elif "per_block" in b:
        print("%-40s %7.1f ns per empty block" % (name, b["per_block"] * 1e9))
    elif "per_spray" in b:
        print("%-40s %7.1f us per spray of 512 grains" % (name, b["per_spray"] * 1e6))
    elif "per_grain" in b:
        print("%-40s %7.1f ns per grain of the cloud" % (name, b["per_grain"] * 1e9))
PY
cat $out/callgrind.txt
cat $out/steps.txt
cat $out/paired.txt
cat $out/streams.txt
cat $out/live.txt
echo "512 grains:"; grep -E "^(empty|motlet|vanilla|ratio)" $out/pd.txt
echo "8 grains:"; grep -E "^(empty|motlet|vanilla|ratio)" $out/pd8.txt
