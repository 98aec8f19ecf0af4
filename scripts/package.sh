#!/usr/bin/env bash
# Every deken package of motlet~, into dist/: the module built for each platform (cross
# compilers for ARM and Windows), its folder motlet~/ (module, help patch, examples and
# their sounds, README, LICENSE) zipped as deken names it,
#   dist/motlet~[vVERSION](OS-CPU-FLOATSIZE).dek   and its objects file  ...dek.txt
# for Linux-amd64-32, Linux-amd64-64, Linux-arm64-32, Linux-armv7-32, Windows-amd64-32 and
# Windows-amd64-64. The Windows modules link against the pd.dll (pd64.dll) of the Windows
# Pd built from the Pd source beside the clone (../shared/third_party/, or
# MOTLET_PD_TARBALL), cached in ~/.cache/motlet-platforms. Fails on any compiler warning.
# Usage: scripts/package.sh [PLATFORM...]      (default: all six, as named above)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
. scripts/platform-cache.sh
need_packages cmake make g++ puredata-dev g++-aarch64-linux-gnu g++-arm-linux-gnueabihf \
    g++-mingw-w64-x86-64

all=(Linux-amd64-32 Linux-amd64-64 Linux-arm64-32 Linux-armv7-32 Windows-amd64-32 Windows-amd64-64)
platforms=("$@")
[ ${#platforms[@]} -eq 0 ] && platforms=("${all[@]}")

options() # PLATFORM -> the CMake options of its build
{
    local fs=${1##*-}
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
for p in "${platforms[@]}"; do
    build="build-pkg-$p"
    opts=$(options "$p")
    rm -rf "$build"
    log="$build.log"
    # every compiler warning is an error in these builds (CMake's -Werror for the compiler)
    # shellcheck disable=SC2086
    if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMOTLET_TESTS=OFF \
               -DCMAKE_COMPILE_WARNING_AS_ERROR=ON $opts &&
           cmake --build "$build" -j"$platform_jobs" --target deken; } >"$log" 2>&1; then
        cat "$log"
        echo "package.sh: the $p build failed (a compiler warning counts as an error)" >&2
        exit 1
    fi
    dek=$(cd "$build" && ls ./*"($p).dek")
    dek=${dek#./}
    cp "$build/$dek" "$build/$dek.txt" dist/
    rm -f "$log"
    echo "package.sh: dist/$dek"
done
