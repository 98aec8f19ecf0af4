#!/usr/bin/env bash
# The hosts that link Pd in: the object's static library built three ways, each linked into
# a host of tests/hosts/libpd_host.cpp with libpd 0.16.1 (the libpd of Pd 0.56-5), and the
# help's seeded cloud each host renders compared bit for bit with desktop Pd 0.56 playing the
# module (tests/hosts/play_hosts.py):
#   one instance       -DMOTLET_STATIC=ON against libpd's m_pd.h
#   multi-instance     -DMOTLET_PDINSTANCE=ON too, libpd built MULTI=true, both and the host
#                      with ThreadSanitizer: four instances on four threads
#   WebAssembly        emcmake, with and without -msimd128, the host run by node
#   plugdata's Pd      the kit (motlet_add_kit, cmake/kit.cmake) in a host's own build,
#                      tests/kit/CMakeLists.txt, against plugdata's fork of Pd 0.56-2 with
#                      plugdata's definitions, C++20 and hidden visibility: the two kits
#                      (one instance, and PDINSTANCE PDTHREADS) compiled with each of
#                      $MOTLET_KIT_COMPILERS, -Werror; then, with g++ and the host's flags
#                      -ffast-math -ffp-contract=fast, plugdata's Pd built as a libpd twice
#                      and a host linked with each kit, the multi-instance one rendering on
#                      four threads; and the same build with emcmake, the one-instance host
#                      run by node
# Each library must build without a warning and define no global name outside the prefix
# (motlet_..., motlet::...); the multi-instance one must not call rand or srand. libpd,
# Pd 0.56 and their builds are cached in ~/.cache/motlet-platforms (scripts/platform-cache.sh).
# The kit's compilers (MOTLET_KIT_COMPILERS): g++ 11, g++ 12 and clang 14 by default.
# plugdata's Pd is built from plugdata-pd-265f2fe5-src.tar.gz in ../shared/third_party/
# (or MOTLET_PLUGDATA_PD_TARBALL); without it that step is skipped.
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
need_packages cmake make g++ g++-11 g++-12 clang-14 binutils puredata-dev python3-numpy python3-soundfile \
    emscripten nodejs node-acorn llvm-14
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

prefixed() # ARCHIVE NM: every global name the archive defines carries the prefix (motlet_...,
{           # motlet::...); prints the count
    local got out
    got=$("$2" --defined-only --extern-only "$1" 2>/dev/null | awk 'NF == 3 {print $3}')
    out=$(c++filt <<<"$got" | grep -v -e '^motlet_' -e '^motlet::' || true)
    if [ -n "$out" ]; then
        echo "hosts: $1 defines names outside the prefix:" >&2
        echo "$out" >&2
        return 1
    fi
    for n in motlet_tilde_setup motlet_perform_select; do
        grep -qx "$n" <<<"$got" || { echo "hosts: $1 lacks $n" >&2; return 1; }
    done
    wc -l <<<"$got"
}

exports() # NAME NM: the library's global names
{
    local n
    n=$(prefixed "build-$1/libmotlet.a" "$2") || return 1
    echo "   build-$1/libmotlet.a: $n global names, every one prefixed"
}

host() # LIBPD OUT COMPILER FLAGS...: the host linked with the library and libpd
{
    local lib=$1 out=$2 cxx=$3
    shift 3
    "$cxx" -std=c++17 -O2 -Wall -Wextra -Werror -Iinclude -I"$lib/libpd_wrapper" \
        -I"$lib/pure-data/src" tests/hosts/libpd_host.cpp "${out%/*}/libmotlet.a" \
        "$lib/libs/libpd.a" "$@" -o "$out"
}

kit_compilers=${MOTLET_KIT_COMPILERS:-g++-11 g++-12 clang++-14}
plugdata_pd=""
if [ -f "$plugdata_pd_tarball" ]; then
    plugdata_pd="$work/plugdata-pd"
    mkdir -p "$plugdata_pd"
    tar xzf "$plugdata_pd_tarball" -C "$plugdata_pd" --strip-components=1
else
    echo "hosts: $(tarball_missing plugdata-pd)" >&2
    skipped "hosts: the kit against plugdata's Pd: no $(basename "$plugdata_pd_tarball")"
fi

kit() # NAME HOSTS CMAKE...: tests/kit's host build in build-kit-NAME
{
    local name=$1 hosts=$2 log="$work/kit-$1.log"
    shift 2
    rm -rf "build-kit-$name"
    if ! { "$@" -S tests/kit -B "build-kit-$name" -DCMAKE_BUILD_TYPE=Release \
               -DPLUGDATA_PD="$plugdata_pd" -DPLUGDATA_HOSTS="$hosts" &&
           cmake --build "build-kit-$name" -j"$jobs"; } >"$log" 2>&1; then
        cat "$log"
        echo "hosts: the kit does not build ($name)" >&2
        return 1
    fi
    if grep -i "warning" "$log"; then
        echo "hosts: the kit builds with warnings ($name)" >&2
        return 1
    fi
}

kit_names() # NAME NM: the kit's libraries define no global name outside the prefix
{
    prefixed "build-kit-$1/libmotlet-single.a" "$2" >/dev/null &&
        prefixed "build-kit-$1/libmotlet-multi.a" "$2" >/dev/null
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
if [ -n "$plugdata_pd" ]; then
    for cxx in $kit_compilers; do
        kit "$cxx" OFF cmake -DCMAKE_CXX_COMPILER="$cxx" & pids+=($!)
    done
    kit hosts ON cmake "-DCMAKE_CXX_FLAGS=-ffast-math -ffp-contract=fast" & pids+=($!)
    kit wasm ON emcmake cmake "-DCMAKE_CXX_FLAGS=-ffast-math -ffp-contract=fast" & pids+=($!)
fi
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
[ $status -eq 0 ] || exit 1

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
if [ -n "$plugdata_pd" ]; then
    for cxx in $kit_compilers hosts; do kit_names "$cxx" nm; done
    kit_names wasm "$llvm_nm"
    echo "   the kit against plugdata's Pd: no warning with $kit_compilers, g++ and emscripten;" \
        "every name prefixed"
fi
echo "   built after $(elapsed)"

echo "== hosts: the help's seeded cloud, against Pd 0.56 with the module"
/usr/bin/python3 tests/hosts/play_hosts.py --pd "$pd56" --module "$module" --work "$work/renders" \
    --single build-single/libpd_host --multi build-multi/libpd_host \
    --wasm "node build-wasm/libpd_host.js" --wasm "node build-wasm-simd/libpd_host.js"
if [ -n "$plugdata_pd" ]; then
    echo "== hosts: the kit in plugdata's Pd, against Pd 0.56 with the module"
    /usr/bin/python3 tests/hosts/play_hosts.py --pd "$pd56" --module "$module" \
        --work "$work/renders-kit" --pd-name "plugdata's Pd 0.56-2" \
        --single build-kit-hosts/kit-single --multi build-kit-hosts/kit-multi \
        --wasm "node build-kit-wasm/kit-single.js"
fi
echo "== hosts: all passed in $(elapsed)"
