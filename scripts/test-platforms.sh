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
# and each render is compared with the reference (see COMPARISONS below); the Mac packages
# (Darwin-fat-32, Darwin-fat-64) are not played, there being no Mac here: scripts/test-mac.sh
# checks them as far as Linux can. package.sh runs
# with apt stood in for, and each platform must ask for its own compiler alone. The
# Sources archive is built in an empty folder with the README's commands and played; the
# four-point read is held to Pd 0.56's [tabread4~], bit for bit; -mc plays through
# [snake~] in Pd 0.56. Then the stand-in
# suite is cross-built for arm64 and armhf and run under qemu-user. The Pds, the ARM
# sysroots and GoogleTest for ARM are built once into ~/.cache/motlet-platforms
# (scripts/platform-cache.sh). Without the Pd 0.56 source (pure-data-0.56-5.tar.gz in
# ../shared/third_party/, or MOTLET_PD_TARBALL) the parts that need Pd 0.56 are skipped, each
# said so, and the rest runs. Usage: scripts/test-platforms.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
. scripts/platform-cache.sh
# the cross compilers too: scripts/package.sh runs below with apt stood in for
need_packages cmake make g++ puredata-core puredata-dev python3-numpy python3-soundfile qemu-user wine wine64 googletest \
    g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-mingw-w64-x86-64 llvm-14

t0=$(date +%s)
elapsed() { echo "$(( $(date +%s) - t0 )) s"; }

# Pd 0.56 is built from its source tarball; where that is missing, what plays in Pd 0.56 is
# left out (the Windows packages too: they link against its pd.dll) and the rest runs
pd056=yes
packages=(Linux-amd64-32 Linux-amd64-64 Linux-arm64-32 Linux-armv7-32 Windows-amd64-32
    Windows-amd64-64 Darwin-fat-32 Darwin-fat-64 Sources)
if [ ! -f "$pd_tarball" ]; then
    pd056=""
    packages=(Linux-amd64-32 Linux-amd64-64 Linux-arm64-32 Linux-armv7-32 Darwin-fat-32
        Darwin-fat-64 Sources)
    echo "platforms: $(tarball_missing pd)" >&2
    skipped "platforms: the Windows-amd64-32 and Windows-amd64-64 packages, the renders in Pd" \
        "0.56 (amd64, amd64-64, Windows under wine), the four-point read against Pd 0.56's" \
        "[tabread4~], -mc 4, a two-channel cord into -in -sources 2 and four trigger streams in Pd 0.56:" \
        "no $(basename "$pd_tarball")"
else
    # before the long builds: a wine that cannot run is said at once
    wine_loader
    echo "   wine: $wine, $("$wine" --version)"
fi

echo "== platforms: Pds and sysroots (cached in $platform_cache)"
pd53=$(command -v pd)
if [ -n "$pd056" ]; then
    pd56=$(pd_056_exe linux-32)
    pd56d=$(pd_056_exe linux-64)
    pdwin=$(pd_056_exe windows-32)
    pdwind=$(pd_056_exe windows-64)
fi
arm64=$(sysroot arm64)
armhf=$(sysroot armhf)
echo "   ready after $(elapsed)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# scripts/package.sh with apt stood in for: every package looks missing, so each build says
# ("== installing: ...") all it asks for, and nothing is installed (all of it is, above).
# Each platform must ask for its own compiler and for no other platform's.
echo "== platforms: packages, each platform installing only what its build needs"
shim="$work/apt-shim"
mkdir "$shim"
printf '#!/bin/sh\nexit 1\n' >"$shim/dpkg-query"  # "not installed", whatever the package
printf '#!/bin/sh\nexit 0\n' >"$shim/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$shim/sudo"     # so that no real apt-get is reached
chmod +x "$shim"/*
if ! PATH="$shim:$PATH" scripts/package.sh "${packages[@]}" >"$work/package.log" 2>&1; then
    cat "$work/package.log"
    exit 1
fi
grep '^package.sh: ' "$work/package.log"
own_of() # PLATFORM -> its compiler package, then the other platform-bound ones it may use
{
    case "$1" in
        Linux-amd64-* | Sources) echo g++ ;;
        Linux-arm64-32) echo g++-aarch64-linux-gnu ;;
        Linux-armv7-32) echo g++-arm-linux-gnueabihf ;;
        Windows-amd64-*) echo g++-mingw-w64-x86-64 mingw-w64-tools ;;  # the Windows Pd's too
        Darwin-*) echo llvm-14 ;;  # llvm-lipo; Zig comes from npm, into the platform cache
    esac
}
bound="g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 qemu-user llvm-14"
asked=""
built=0
while read -r line; do
    case "$line" in
        "== installing: "*) asked="$asked ${line#== installing: }" ;;
        "package.sh: dist/"*)
            # the first (OS-CPU-FLOATSIZE) of the name: a Mac package names two
            platform=${line#*](}
            platform=${platform%%)*}
            own=$(own_of "$platform")
            for pkg in $bound; do
                if [[ " $own " != *" $pkg "* ]] && [[ " $asked " == *" $pkg "* ]]; then
                    echo "platforms: the $platform package asked for $pkg:$asked" >&2
                    exit 1
                fi
            done
            if [[ " $asked " != *" ${own%% *} "* ]]; then
                echo "platforms: the $platform package did not ask for its compiler ${own%% *}:$asked" >&2
                exit 1
            fi
            asked=""
            built=$((built + 1)) ;;
    esac
done <"$work/package.log"
[ "$built" -eq ${#packages[@]} ] ||
    { echo "platforms: $built packages written, want ${#packages[@]}" >&2; exit 1; }
echo "   packages written after $(elapsed), each asking for its own compiler alone"

# the Mac packages: no Mac to play them, checked as far as Linux can (Pd's functions are
# those of the Linux Pd 0.56)
if [ -n "$pd056" ]; then
    scripts/test-mac.sh
    echo "   Mac packages checked after $(elapsed)"
else
    skipped "platforms: the checks of the Mac packages: no $(basename "$pd_tarball")"
fi

# wine keeps its settings in a prefix of its own, made on first use (a few seconds)
if [ -n "$pd056" ]; then
    export WINEPREFIX="$platform_cache/wineprefix-$("$wine" --version | tr -c 'a-zA-Z0-9.\n' _)"
    export WINEDEBUG=-all
    mkdir -p "$platform_cache"
    (
        flock 9  # one run makes it, another waits
        if [ ! -f "$WINEPREFIX/.complete" ]; then
            rm -rf "$WINEPREFIX"
            # no .NET or HTML engine to install (the machine may be off line); wait until
            # done. wineboot's status says little: the prefix's registry says it is made
            WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot.exe -i >"$WINEPREFIX.log" 2>&1 || true
            "$WINESERVER" -w
            if [ ! -f "$WINEPREFIX/system.reg" ]; then
                echo "platforms: wine made no prefix in $WINEPREFIX ($wine wineboot.exe -i):" \
                    "$(grep -m1 . "$WINEPREFIX.log")" >&2
                exit 1
            fi
            touch "$WINEPREFIX/.complete"
            rm -f "$WINEPREFIX.log"
            echo "   wine prefix made after $(elapsed)"
        fi
    ) 9>"$WINEPREFIX.lock"
fi

q() { printf '%q ' "$@"; }  # a command as one string, for play_package.py --pd
arm_pd() # ARCH SYSROOT -> the command starting Debian's Pd of that sysroot under qemu-user
{
    local t
    t=$(triplet_of "$1")
    q "$(qemu_of "$1")" -L "$2" -E "LD_LIBRARY_PATH=$2/usr/lib/$t:$2/lib/$t" "$2/usr/bin/puredata"
}

version=$(sed -n 's/^project(motlet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
dek() { echo "dist/motlet~[v$version]($1).dek"; }

# name | package | Pd command | --windows when it is the Windows Pd under wine
RUNS=(
    "amd64-pd0.53|Linux-amd64-32|$(q "$pd53")|"
    "arm64-pd0.53|Linux-arm64-32|$(arm_pd arm64 "$arm64")|"
    "armhf-pd0.53|Linux-armv7-32|$(arm_pd armhf "$armhf")|"
)
if [ -n "$pd056" ]; then
    RUNS+=(
        "amd64-pd0.56|Linux-amd64-32|$(q "$pd56")|"
        "amd64-64-pd0.56|Linux-amd64-64|$(q "$pd56d")|"
        "windows-pd0.56|Windows-amd64-32|$(q "$wine" "$pdwin")|--windows"
        "windows-64-pd0.56|Windows-amd64-64|$(q "$wine" "$pdwind")|--windows"
    )
fi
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
# float gains for every float pan from 0 to 1); the Windows Pd, unlike the Linux ones, keeps
# denormal floats, which the sound of grains of amplitude 1e-30 adds (--denormals: at most
# 2^-116 apart there). Close (1e-6) where they cannot be the same
# bits: the 64-bit-float modules compute in double precision and are compared after their
# render is written as 32-bit floats.
COMPARISONS=(
    "arm64-pd0.53|--exact"
    "armhf-pd0.53|--exact"
)
if [ -n "$pd056" ]; then
    COMPARISONS+=(
        "amd64-pd0.56|--exact"
        "amd64-64-pd0.56|--close"
        "windows-pd0.56|--exact --denormals"
        "windows-64-pd0.56|--close"
    )
fi
echo "== platforms: renders against Linux-amd64-32 in Debian's Pd 0.53"
for c in "${COMPARISONS[@]}"; do
    IFS='|' read -r name how <<<"$c"
    # shellcheck disable=SC2086
    /usr/bin/python3 tests/platforms/play_package.py compare "$work/amd64-pd0.53.wav" \
        "$work/$name.wav" $how --what "$name"
done
echo "   packages played after $(elapsed)"

# The Sources package as a macOS or BSD user meets it: unpacked into an empty folder, built
# and installed there with the README's CMake commands. The help patch's check plays the
# installed folder, and the module built from the sources renders the fixed sequence as
# the Linux-amd64-32 package does, bit for bit.
echo "== platforms: the Sources package, built in an empty folder"
src="$work/sources"
mkdir "$src"
/usr/bin/python3 -m zipfile -e "$(dek Sources)" "$src"
[ "$(ls -A "$src")" = "motlet~" ] || { echo "platforms: the Sources archive holds $(ls -A "$src")" >&2; exit 1; }
# what a host that links the object in builds from it too: the static library's header
[ -f "$src/motlet~/include/motlet_tilde.h" ] ||
    { echo "platforms: the Sources archive lacks include/motlet_tilde.h" >&2; exit 1; }
# and what a build of plugdata that compiles the object in ships beside its help patches
[ -f "$src/motlet~/docs/plugdata/motlet~.json" ] ||
    { echo "platforms: the Sources archive lacks docs/plugdata/motlet~.json" >&2; exit 1; }
if ! (
    cd "$src/motlet~" &&
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMOTLET_TESTS=OFF &&
    cmake --build build -j"$platform_jobs" &&
    cmake --install build --prefix "$src/installed" &&
    cmake --build build --target deken
) >"$work/sources.log" 2>&1; then
    cat "$work/sources.log"
    echo "platforms: the Sources package does not build with the README's commands" >&2
    exit 1
fi
/usr/bin/python3 "$src/motlet~/tests/help/pd_checks.py" --build "$src/installed/motlet~" \
    --source "$src/installed/motlet~" help-sound
/usr/bin/python3 tests/platforms/play_package.py play --pd "$(q "$pd53")" --work "$work/from-sources" \
    --dek "$src/motlet~/build/motlet~[v$version](Linux-amd64-32).dek" --render "$work/from-sources.wav"
/usr/bin/python3 tests/platforms/play_package.py compare "$work/amd64-pd0.53.wav" \
    "$work/from-sources.wav" --exact --what "built from the Sources package"
echo "   Sources built and played after $(elapsed)"

# Pd 0.56's [tabread4~] works its formula in floats, as "interp 2" does: the same bits
# (Debian's 0.53, in the pd tests, works one product in double)
if [ -n "$pd056" ]; then
    echo "== platforms: four-point reads against Pd 0.56's [tabread4~]"
    /usr/bin/python3 tests/pd/run_pd.py --pd "$pd56" --module-dir build-pkg-Linux-amd64-32 \
        --patches tests/pd/patches --float-tabread4 tabread4
fi

# Multichannel signals (Pd 0.54 and later): the package's module in Pd 0.56, [motlet~ -mc 4]
# through [snake~ out 4] against [motlet~ -channels 4]; Debian's Pd 0.53, which has none,
# runs the same patch in the real-Pd suite (pd_channels). And [snake~ in 2] into the record
# inlet of [motlet~ -in -sources 2], recorded into both arrays (in 0.53, pd_sources records
# a cord into each record inlet). And [snake~ in 4] of four [phasor~]s into the left inlet of
# [motlet~ -mc 4] with "trigger 1" and "route stream": each channel's grains at its own
# phasor's wraps alone.
if [ -n "$pd056" ]; then
    echo "== platforms: -mc 4 in Pd 0.56"
    /usr/bin/python3 -m zipfile -e "$(dek Linux-amd64-32)" "$work/mc"
    /usr/bin/python3 tests/pd/run_pd.py --pd "$pd56" --module-dir "$work/mc/motlet~" \
        --patches tests/pd/patches channels_mc
    echo "== platforms: a two-channel cord into -in -sources 2 in Pd 0.56"
    /usr/bin/python3 tests/pd/run_pd.py --pd "$pd56" --module-dir "$work/mc/motlet~" \
        --patches tests/pd/patches sources_mc
    echo "== platforms: four trigger streams, each to its own channel, in Pd 0.56"
    /usr/bin/python3 tests/pd/run_pd.py --pd "$pd56" --module-dir "$work/mc/motlet~" \
        --patches tests/pd/patches streams_mc
    echo "== platforms: the help's multichannel patch in Pd 0.56"
    /usr/bin/python3 tests/help/pd_checks.py --build "$work/mc/motlet~" --source . --pd "$pd56" \
        multichannel
    echo "== platforms: examples/streams-mc.pd in Pd 0.56"
    /usr/bin/python3 tests/help/pd_checks.py --build "$work/mc/motlet~" --source . --pd "$pd56" \
        example streams-mc
fi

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
    if ! cmake --build "$build" -j"$platform_jobs" --target standin_tests mc_standin_tests \
            >"$work/build-$arch.log" 2>&1; then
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
if [ -n "$pd056" ]; then
    echo "== platforms: all passed in $(elapsed)"
else
    echo "== platforms: all that ran passed in $(elapsed); what needs Pd 0.56 was skipped (see above)"
fi
