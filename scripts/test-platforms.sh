#!/usr/bin/env bash
# Every platform, in a real Pd of its own: scripts/package.sh writes the deken archives,
# then each is unpacked as a user would, its help patch and examples opened, and the fixed
# message sequence of tests/platforms/play_package.py rendered, in
#   Linux-amd64-32    Debian's Pd 0.53 (the reference render) and Pd 0.56
#   Linux-amd64-64    Pd 0.56 built for 64-bit floats
#   Linux-arm64-32    Debian's Pd 0.53 for arm64, under qemu-user
#   Linux-armv7-32    Debian's Pd 0.53 for armhf, under qemu-user
#   Windows-amd64-32  the Windows Pd 0.56, under wine
#   Windows-amd64-64  the Windows Pd 0.56 built for 64-bit floats, under wine
# and each render is compared with the reference (see COMPARISONS below). Then the stand-in
# suite is cross-built for arm64 and armhf and run under qemu-user. The Pds, the ARM
# sysroots and GoogleTest for ARM are built once into ~/.cache/motlet-platforms
# (scripts/platform-cache.sh). Usage: scripts/test-platforms.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
. scripts/platform-cache.sh
need_packages cmake make g++ puredata-core puredata-dev python3-numpy python3-soundfile qemu-user wine wine64 googletest

t0=$(date +%s)
elapsed() { echo "$(( $(date +%s) - t0 )) s"; }

echo "== platforms: Pds and sysroots (cached in $platform_cache)"
pd53=$(command -v pd)
pd56=$(pd_056_exe linux-32)
pd56d=$(pd_056_exe linux-64)
pdwin=$(pd_056_exe windows-32)
pdwind=$(pd_056_exe windows-64)
arm64=$(sysroot arm64)
armhf=$(sysroot armhf)
echo "   ready after $(elapsed)"

echo "== platforms: packages"
scripts/package.sh
echo "   packages written after $(elapsed)"

# wine keeps its settings in a prefix of its own, made on first use (a few seconds)
export WINEPREFIX="$platform_cache/wineprefix-$(wine --version 2>/dev/null | tr -c 'a-zA-Z0-9.\n' _)"
export WINEDEBUG=-all
mkdir -p "$platform_cache"
(
    flock 9  # one run makes it, another waits
    if [ ! -f "$WINEPREFIX/.complete" ]; then
        rm -rf "$WINEPREFIX"
        # no .NET or HTML engine to install (the machine may be off line); wait until done
        WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
        wineserver -w
        touch "$WINEPREFIX/.complete"
        echo "   wine prefix made after $(elapsed)"
    fi
) 9>"$WINEPREFIX.lock"

q() { printf '%q ' "$@"; }  # a command as one string, for play_package.py --pd
arm_pd() # ARCH SYSROOT -> the command starting Debian's Pd of that sysroot under qemu-user
{
    local t
    t=$(triplet_of "$1")
    q "$(qemu_of "$1")" -L "$2" -E "LD_LIBRARY_PATH=$2/usr/lib/$t:$2/lib/$t" "$2/usr/bin/puredata"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(motlet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
dek() { echo "dist/motlet~[v$version]($1).dek"; }

# name | package | Pd command | --windows when it is the Windows Pd under wine
RUNS=(
    "amd64-pd0.53|Linux-amd64-32|$(q "$pd53")|"
    "amd64-pd0.56|Linux-amd64-32|$(q "$pd56")|"
    "amd64-64-pd0.56|Linux-amd64-64|$(q "$pd56d")|"
    "arm64-pd0.53|Linux-arm64-32|$(arm_pd arm64 "$arm64")|"
    "armhf-pd0.53|Linux-armv7-32|$(arm_pd armhf "$armhf")|"
    "windows-pd0.56|Windows-amd64-32|$(q wine "$pdwin")|--windows"
    "windows-64-pd0.56|Windows-amd64-64|$(q wine "$pdwind")|--windows"
)
for run in "${RUNS[@]}"; do
    IFS='|' read -r name package command flag <<<"$run"
    echo "== platforms: $package in $name"
    # shellcheck disable=SC2086
    /usr/bin/python3 tests/platforms/play_package.py play --dek "$(dek "$package")" \
        --pd "$command" $flag --work "$work/$name" --render "$work/$name.wav"
    echo "   after $(elapsed)"
done

# Each render against the reference, Linux-amd64-32 in Debian's Pd 0.53: the outlets, put
# together from their recordings times 1, 2^64 and 2^128 (Debian's Pd for arm64 records
# samples below 2^-64 that its amd64 Pd sets to 0; see play_package.py). Exact where the
# module computes the same numbers: Pd 0.56 on amd64 runs the very same module, and arm64,
# armhf and Windows compute the same bits (their C libraries' cos and sin give the same
# float gains for every float pan from 0 to 1). Close (1e-6) where they cannot be the same
# bits: the 64-bit-float modules compute in double precision and are compared after their
# render is written as 32-bit floats.
COMPARISONS=(
    "amd64-pd0.56|--exact"
    "amd64-64-pd0.56|--close"
    "arm64-pd0.53|--exact"
    "armhf-pd0.53|--exact"
    "windows-pd0.56|--exact"
    "windows-64-pd0.56|--close"
)
echo "== platforms: renders against Linux-amd64-32 in Debian's Pd 0.53"
for c in "${COMPARISONS[@]}"; do
    IFS='|' read -r name how <<<"$c"
    /usr/bin/python3 tests/platforms/play_package.py compare "$work/amd64-pd0.53.wav" \
        "$work/$name.wav" "$how" --what "$name"
done
echo "   packages played after $(elapsed)"

# The stand-in suite for ARM: cross-built with the toolchain file (whatever sources
# CMakeLists.txt lists), its tests run through the emulator that CMake hands to ctest.
for arch in arm64 armhf; do
    echo "== platforms: stand-in suite for $arch, under qemu-user"
    sys=$arm64
    [ "$arch" = armhf ] && sys=$armhf
    t=$(triplet_of "$arch")
    build="build-standin-$arch"
    rm -rf "$build"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release --toolchain "cmake/toolchains/$t.cmake" \
        -DGTest_DIR="$(gtest_prefix "$arch")/lib/cmake/GTest" \
        "-DCMAKE_CROSSCOMPILING_EMULATOR=$(qemu_of "$arch");-L;$sys;-E;LD_LIBRARY_PATH=$sys/usr/lib/$t:$sys/lib/$t" \
        >/dev/null
    if ! cmake --build "$build" -j"$platform_jobs" --target standin_tests >"$work/build-$arch.log" 2>&1; then
        cat "$work/build-$arch.log"
        exit 1
    fi
    if ! ctest --test-dir "$build" --output-on-failure -j"$platform_jobs" -L standin \
            >"$work/standin-$arch.log" 2>&1; then
        cat "$work/standin-$arch.log"
        exit 1
    fi
    grep -E "tests passed" "$work/standin-$arch.log"
done
echo "== platforms: all passed in $(elapsed)"
