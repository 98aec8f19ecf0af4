#!/usr/bin/env bash
# The hosts that link Pd in: the object's static library built three ways, each linked into
# a host of tests/hosts/libpd_host.cpp with libpd 0.16.1 (the libpd of Pd 0.56-5), and the
# help's seeded cloud each host renders compared bit for bit with desktop Pd 0.56 playing the
# module (tests/hosts/play_hosts.py):
#   one instance       -DMOTLET_STATIC=ON against libpd's m_pd.h
#   multi-instance     -DMOTLET_PDINSTANCE=ON too, libpd built MULTI=true, both and the host
#                      with ThreadSanitizer: four instances on four threads
#   WebAssembly        emcmake, with and without -msimd128, the host run by node
# Each library must build without a warning and leave only motlet_tilde_setup and
# motlet_perform_select visible; the multi-instance one must not call rand or srand. libpd,
# Pd 0.56 and their builds are cached in ~/.cache/motlet-platforms (scripts/platform-cache.sh).
# Every host needs the libpd and Pd sources (libpd-0.16.1.tar.gz and pure-data-0.56-5.tar.gz
# in ../shared/third_party/, or MOTLET_LIBPD_TARBALL and MOTLET_PD_TARBALL): where one is
# missing, the step says which file and where it goes, and is skipped.
# Usage: scripts/test-hosts.sh [MODULE_BUILD]   (a release build of the module; build-test)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
. scripts/platform-cache.sh
absent=""
for t in libpd pd; do
    tarball=${t}_tarball
    if [ ! -f "${!tarball}" ]; then
        echo "hosts: $(tarball_missing "$t")" >&2
        absent="$absent${absent:+ and }$(basename "${!tarball}")"
    fi
done
if [ -n "$absent" ]; then
    skipped "hosts: the whole step (libmotlet.a in the libpd hosts, WebAssembly): no $absent"
    exit 0
fi
need_packages cmake make g++ binutils puredata-dev python3-numpy python3-soundfile emscripten \
    nodejs node-acorn llvm-14
module=${1:-build-test}
[ -f "$module/motlet~.pd_linux" ] || { echo "hosts: no module in $module" >&2; exit 1; }

t0=$(date +%s)
elapsed() { echo "$(( $(date +%s) - t0 )) s"; }
echo "== hosts: Pd 0.56 and libpd (cached in $platform_cache)"
pd56=$(pd_056_exe linux-32)
single=$(libpd single)
multi=$(libpd multi-tsan)
wasm=$(libpd wasm)
emscripten_env
echo "   ready after $(elapsed)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$platform_jobs

library() # NAME LIBPD [CMAKE...]: builds NAME/libmotlet.a against that libpd's m_pd.h
{
    local name=$1 lib=$2 log="$work/$1.log"
    shift 2
    rm -rf "build-$name"
    if ! { "$@" -S . -B "build-$name" -DCMAKE_BUILD_TYPE=Release -DMOTLET_STATIC=ON \
               -DPD_INCLUDE_DIR="$lib/pure-data/src" &&
           cmake --build "build-$name" -j"$jobs"; } >"$log" 2>&1; then
        cat "$log"
        echo "hosts: the $name library does not build" >&2
        return 1
    fi
    if grep -i "warning" "$log"; then
        echo "hosts: the $name library builds with warnings" >&2
        return 1
    fi
}

exports() # NAME NM: the library's defined global symbols are the two of its header
{
    local got
    got=$("$2" --defined-only --extern-only "build-$1/libmotlet.a" | awk 'NF == 3 {print $3}' | sort | tr '\n' ' ')
    if [ "$got" != "motlet_perform_select motlet_tilde_setup " ]; then
        echo "hosts: build-$1/libmotlet.a defines $got, want motlet_perform_select motlet_tilde_setup alone" >&2
        return 1
    fi
    echo "   build-$1/libmotlet.a: $got alone visible"
}

host() # LIBPD OUT COMPILER FLAGS...: the host linked with the library and libpd
{
    local lib=$1 out=$2 cxx=$3
    shift 3
    "$cxx" -std=c++17 -O2 -Wall -Wextra -Werror -Iinclude -I"$lib/libpd_wrapper" \
        -I"$lib/pure-data/src" tests/hosts/libpd_host.cpp "${out%/*}/libmotlet.a" \
        "$lib/libs/libpd.a" "$@" -o "$out"
}

echo "== hosts: the libraries"
# the four builds at once: each is mostly one long compile of the mixing loop
tsan="-fsanitize=thread -fno-omit-frame-pointer -g"
pids=()
# the one-instance library with -ffast-math among the host's flags, as libpd's own are
library single "$single" cmake -DCMAKE_CXX_FLAGS=-ffast-math & pids+=($!)
library multi "$multi" cmake -DMOTLET_PDINSTANCE=ON "-DCMAKE_CXX_FLAGS=$tsan" & pids+=($!)
library wasm "$wasm" emcmake cmake -DCMAKE_CXX_FLAGS= & pids+=($!)
library wasm-simd "$wasm" emcmake cmake -DCMAKE_CXX_FLAGS=-msimd128 & pids+=($!)
for p in "${pids[@]}"; do wait "$p"; done

llvm_nm=$(command -v llvm-nm-14 || command -v llvm-nm)
exports single nm
exports multi nm
exports wasm "$llvm_nm"
exports wasm-simd "$llvm_nm"
if nm --undefined-only build-multi/libmotlet.a | grep -wE "rand|srand"; then
    echo "hosts: the multi-instance library calls the C library's shared generator" >&2
    exit 1
fi

wasm_link=(-sNODERAWFS=1 -sALLOW_MEMORY_GROWTH=1 -sWASM_ASYNC_COMPILATION=0 -sEXIT_RUNTIME=1)
host "$single" build-single/libpd_host g++ -lpthread -ldl -lm
# shellcheck disable=SC2086
host "$multi" build-multi/libpd_host g++ -DPDINSTANCE -DPDTHREADS $tsan -lpthread -ldl -lm
host "$wasm" build-wasm/libpd_host.js em++ "${wasm_link[@]}"
host "$wasm" build-wasm-simd/libpd_host.js em++ -msimd128 "${wasm_link[@]}"
echo "   built after $(elapsed)"

echo "== hosts: the help's seeded cloud, against Pd 0.56 with the module"
/usr/bin/python3 tests/hosts/play_hosts.py --pd "$pd56" --module "$module" --work "$work/renders" \
    --single build-single/libpd_host --multi build-multi/libpd_host \
    --wasm "node build-wasm/libpd_host.js" --wasm "node build-wasm-simd/libpd_host.js"
echo "== hosts: all passed in $(elapsed)"
