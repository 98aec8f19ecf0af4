#!/usr/bin/env bash
# Every deken package of motlet~, into dist/: the module built for each platform (cross
# compilers for ARM and Windows), its folder motlet~/ (module, help patch, examples and
# their sounds, README, LICENSE) zipped as deken names it,
#   dist/motlet~[vVERSION](OS-CPU-FLOATSIZE).dek   and its objects file  ...dek.txt
# for Linux-amd64-32, Linux-amd64-64, Linux-arm64-32, Linux-armv7-32, Windows-amd64-32 and
# Windows-amd64-64; for the Macs, one module holding the code of both processors,
#   dist/motlet~[vVERSION](Darwin-amd64-32)(Darwin-arm64-32).dek   (Darwin-fat-32)
#   dist/motlet~[vVERSION](Darwin-amd64-64)(Darwin-arm64-64).dek   (Darwin-fat-64)
# built with Zig from the npm registry (cmake/toolchains/zig-macos.cmake) and joined by
# llvm-lipo (scripts/test-mac.sh checks them); and the source tree as deken lists it
# beside them,
#   dist/motlet~[vVERSION](Sources).dek            and its objects file
# for a system with no package here (the BSDs), built with the README's CMake
# command. The Windows modules link against the pd.dll (pd64.dll) of the Windows
# Pd built from the Pd source beside the clone (../shared/third_party/, or
# MOTLET_PD_TARBALL), cached in ~/.cache/motlet-platforms. Fails on any compiler warning.
# Each platform installs what its own build needs, and nothing for the others.
# Usage: scripts/package.sh [PLATFORM...]      (default: all nine, as named above)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
. scripts/platform-cache.sh

all=(Linux-amd64-32 Linux-amd64-64 Linux-arm64-32 Linux-armv7-32 Windows-amd64-32 Windows-amd64-64
    Darwin-fat-32 Darwin-fat-64 Sources)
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
        # llvm-lipo and LLVM's archiver; Zig comes from npm (Debian's npm where the machine
        # has none) into the platform cache
        Darwin-fat-*) echo llvm-14 ;;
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
        Darwin-fat-*) echo "--toolchain=cmake/toolchains/zig-macos.cmake" ;;
        *) echo "package.sh: unknown platform $1 (known: ${all[*]})" >&2; return 1 ;;
    esac
}

build_logged() # BUILD OPTIONS... : configures and builds BUILD, its output kept for a failure
{
    local build=$1 log="$1.log"
    shift
    rm -rf "$build"
    # every compiler warning is an error in these builds (CMake's -Werror for the compiler)
    if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMOTLET_TESTS=OFF \
               -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" &&
           cmake --build "$build" -j"$platform_jobs" --target "$target"; } >"$log" 2>&1; then
        cat "$log"
        echo "package.sh: the $platform build failed (a compiler warning counts as an error)" >&2
        exit 1
    fi
    rm -f "$log"
}

# The Mac package: the module built for each processor (Intel: x86-64, choosing AVX-512,
# AVX2 or the baseline when it loads, as on Linux; Apple silicon: arm64, NEON), joined into
# one "fat" file by llvm-lipo, in place of the one-processor module in the folder that
# `cmake --install` lays out. Its name is one that Pd looks for on a Mac (s_loader.c of Pd
# 0.56): .d_fat, found by every Pd since 0.47, for ordinary Pd; Pd of 64-bit floats loads
# only the names that carry the float size, .darwin-fat-64.so. The archive is named for both
# processors, (Darwin-amd64-32)(Darwin-arm64-32), as deken names a package holding the code
# of several: deken and Pd's "Find externals" match each (OS-CPU-FLOATSIZE) of the name
# against the Pd that asks, Darwin-arm64-32 or Darwin-amd64-32, and neither asks for "fat".
# ZIG_*_CACHE_DIR: Zig's caches in the build folder, not in the user's home.
darwin_package() # PLATFORM -> sets dek, the archive's name in build-pkg-PLATFORM
{
    local fs=${1##*-} zig arch build=build-pkg-$1 module thin=() opts version
    zig=$(zig_exe) || exit 1
    opts=$(options "$1")
    module="motlet~.d_fat"
    [ "$fs" = 64 ] && module="motlet~.darwin-fat-64.so"
    rm -rf "$build"
    for arch in arm64 x86_64; do
        # shellcheck disable=SC2086
        ZIG_GLOBAL_CACHE_DIR="$root/$build-$arch/zig-cache" \
        ZIG_LOCAL_CACHE_DIR="$root/$build-$arch/zig-cache" \
            build_logged "$build-$arch" $opts -DMOTLET_ZIG="$zig" -DMOTLET_MACOS_ARCH="$arch" \
                -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
        # the one-processor module, named as CMake names it for that processor
        thin+=("$(find "$build-$arch" -maxdepth 1 -type f -name 'motlet~.*')")
    done
    cmake --install "$build-arm64" --prefix "$build/deken" >/dev/null
    rm -f "$build/deken/motlet~/$(basename "${thin[0]}")"
    llvm-lipo-14 -create "${thin[@]}" -output "$build/deken/motlet~/$module"
    version=$(sed -n 's/^project(motlet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
    dek="motlet~[v$version](Darwin-amd64-$fs)(Darwin-arm64-$fs).dek"
    (cd "$build/deken" && cmake -E tar cf "../$dek" --format=zip motlet~)
    cp "$build-arm64/deken-objects.txt" "$build/$dek.txt"
}

rm -rf dist
mkdir -p dist
for platform in "${platforms[@]}"; do
    build="build-pkg-$platform"
    target=deken
    [ "$platform" = Sources ] && target=deken-sources
    # shellcheck disable=SC2046
    need_packages $(needs "$platform")
    case "$platform" in
        Darwin-*)
            target=motlet
            darwin_package "$platform" ;;
        *)
            opts=$(options "$platform")
            # shellcheck disable=SC2086
            build_logged "$build" $opts
            dek=$(cd "$build" && ls ./*"($platform).dek")
            dek=${dek#./} ;;
    esac
    cp "$build/$dek" "$build/$dek.txt" dist/
    echo "package.sh: dist/$dek"
done
