#!/usr/bin/env bash
# Every deken package of motlet~, into dist/: the module built for each platform (cross
# compilers for ARM and Windows), its folder motlet~/ (module, help patch, examples and
# their sounds, README, LICENSE) zipped as deken names it,
#   dist/motlet~[vVERSION](OS-CPU-FLOATSIZE).dek   and its objects file  ...dek.txt
# for Linux-amd64-32, Linux-amd64-64, Linux-arm64-32, Linux-armv7-32, Windows-amd64-32 and
# Windows-amd64-64, and the source tree as deken lists it beside them,
#   dist/motlet~[vVERSION](Sources).dek            and its objects file
# for a system with no package here (macOS, the BSDs), built with the README's CMake
# command. The Windows modules link against the pd.dll (pd64.dll) of the Windows
# Pd built from the Pd source beside the clone (../shared/third_party/, or
# MOTLET_PD_TARBALL), cached in ~/.cache/motlet-platforms. Fails on any compiler warning.
# Each platform installs what its own build needs, and nothing for the others.
# Usage: scripts/package.sh [PLATFORM...]      (default: all seven, as named above)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
. scripts/platform-cache.sh

all=(Linux-amd64-32 Linux-amd64-64 Linux-arm64-32 Linux-armv7-32 Windows-amd64-32 Windows-amd64-64
    Sources)
platforms=("$@")
[ ${#platforms[@]} -eq 0 ] && platforms=("${all[@]}")
for p in "${platforms[@]}"; do
    case " ${all[*]} " in
        *" $p "*) ;;
        *) echo "package.sh: unknown platform $p (known: ${all[*]})" >&2; exit 1 ;;
    esac
done

needs() # PLATFORM -> the Debian packages its build runs (CMake configures with the Pd
{       # header and a C++ compiler even for the Sources, which compile nothing)
    echo cmake make puredata-dev
    case "$1" in
        Linux-amd64-* | Sources) echo g++ ;;
        Linux-arm64-32) echo g++-aarch64-linux-gnu ;;
        Linux-armv7-32) echo g++-arm-linux-gnueabihf ;;
        Windows-amd64-*) echo g++-mingw-w64-x86-64 ;;  # and what the Windows Pd's build needs
    esac
}

options() # PLATFORM -> the CMake options of its build
{
    local fs=${1##*-}
    case "$1" in
        Sources) echo "-DMOTLET_FLOATSIZE=32"; return ;;
    esac
    echo "-DMOTLET_FLOATSIZE=$fs"
    case "$1" in
        Linux-amd64-*) ;;
        Linux-arm64-32) echo "--toolchain=cmake/toolchains/aarch64-linux-gnu.cmake" ;;
        Linux-armv7-32) echo "--toolchain=cmake/toolchains/arm-linux-gnueabihf.cmake" ;;
        Windows-amd64-*)
            echo "--toolchain=cmake/toolchains/x86_64-w64-mingw32.cmake"
            echo "-DPD_LIBRARY=$(pd_056_dll "windows-$fs")" ;;
        *) echo "package.sh: unknown platform $1 (known: ${all[*]})" >&2; return 1 ;;
    esac
}

rm -rf dist
mkdir -p dist
for platform in "${platforms[@]}"; do
    build="build-pkg-$platform"
    target=deken
    [ "$platform" = Sources ] && target=deken-sources
    # shellcheck disable=SC2046
    need_packages $(needs "$platform")
    opts=$(options "$platform")
    rm -rf "$build"
    log="$build.log"
    # every compiler warning is an error in these builds (CMake's -Werror for the compiler)
    # shellcheck disable=SC2086
    if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMOTLET_TESTS=OFF \
               -DCMAKE_COMPILE_WARNING_AS_ERROR=ON $opts &&
           cmake --build "$build" -j"$platform_jobs" --target "$target"; } >"$log" 2>&1; then
        cat "$log"
        echo "package.sh: the $platform build failed (a compiler warning counts as an error)" >&2
        exit 1
    fi
    dek=$(cd "$build" && ls ./*"($platform).dek")
    dek=${dek#./}
    cp "$build/$dek" "$build/$dek.txt" dist/
    rm -f "$log"
    echo "package.sh: dist/$dek"
done
