#!/usr/bin/env bash
# Every compiler a host builds the object with, and the standard-C++ build: the module and
# the stand-in suite built from scratch (release) with
#   g++-11     Ubuntu 22.04's compiler (one of plugdata's Linux build images), which has
#              no __builtin_shufflevector, with _FORTIFY_SOURCE=2 as Ubuntu's g++ sets it
#   g++-12     Debian 12's
#   clang-14   Debian 12's
#   portable   g++ with -DMOTLET_PORTABLE=ON: the mixing loop and the recording in standard
#              C++ alone, as MSVC builds them
# each of which must build without a warning (the log is searched for "warning:") and pass
# the stand-in suite (ctest -L standin: the golden checksums, the loops held bit for bit
# against the plain reference loop), and whose tests/compilers/digest.cpp checksums (the
# read modes, big steps, huge points, rings of channels, stealing, the live input) must be
# those of the g++-12 build, line for line. Given a release build (scripts/test.sh gives
# its own, build-test), the g++-12 checksums are that build's: it is not built again here,
# and its warnings and suite are the caller's. Every unit of the standard-C++ build must,
# preprocessed as MSVC and as g++ compile it, hold none of GNU C++'s vector types,
# builtins, attributes or asm (scripts/check-portable.sh).
#
# Then the sources as a host compiles them by its own rules, with none of the object's
# flags (no -ffp-contract=off: -DMOTLET_HOST_FLAGS puts the host's in their place), where
# only the sources' own guard (source/motlet_compiler.h) keeps products from being fused
# into multiply-adds:
#   x86-64  g++ -O2 -ffp-contract=fast -march=haswell
#   arm64   aarch64-linux-gnu-g++ -O2 -ffp-contract=fast, clang++-14 --target=aarch64 -O2,
#           the suite and the checksums run under qemu-user
# Each must compile to no fused multiply-add in the object's code (objdump), pass the
# stand-in suite and play the g++-12 build's checksums. (A host's C flags, -ffast-math in
# libpd's own Makefile, reach only its C sources, and this build has none; -ffast-math on
# the object's C++ sources would change its NaN tests and the order of its sums, which no
# source can undo on every compiler: the object's CMake takes it back, see cmake/static.cmake.)
# The ARM sysroot and GoogleTest for ARM come from ~/.cache/motlet-platforms
# (scripts/platform-cache.sh). Usage: scripts/test-compilers.sh [RELEASE_BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
. scripts/platform-cache.sh
need_packages cmake make g++ g++-11 clang-14 libgtest-dev puredata-dev binutils qemu-user \
    g++-aarch64-linux-gnu

jobs=$(nproc 2>/dev/null || echo 2)
t0=$(date +%s)
elapsed() { echo "$(( $(date +%s) - t0 )) s"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset MOTLET_PRINT_GOLDEN
reference=${1:-}

# NAME CC CXX CXXFLAGS [CMAKE...]: builds build-compiler-NAME and runs its stand-in suite
build_and_test()
{
    local name=$1 cc=$2 cxx=$3 flags=$4 build="build-compiler-$1" log="$work/$1.log"
    shift 4
    echo "== compilers: $name ($("$cxx" --version | head -n 1))"
    rm -rf "$build"
    if ! { CC=$cc CXX=$cxx cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
               -DCMAKE_CXX_FLAGS="$flags" "$@" &&
           cmake --build "$build" -j"$jobs" --target motlet standin_tests motlet_digest; } \
            >"$log" 2>&1; then
        cat "$log"
        echo "compilers: the $name build failed" >&2
        return 1
    fi
    if grep -E "warning:" "$log"; then
        echo "compilers: the $name build warns" >&2
        return 1
    fi
    if ! ctest --test-dir "$build" -j"$jobs" -L standin --output-on-failure >"$work/$name.ctest" 2>&1; then
        cat "$work/$name.ctest"
        echo "compilers: the stand-in suite fails in the $name build" >&2
        return 1
    fi
    grep -E "tests passed" "$work/$name.ctest" | sed 's/^/   /'
    "$build/tests/motlet_digest" >"$work/$name.digest"
    if [ -f "$work/reference.digest" ]; then
        if ! diff "$work/reference.digest" "$work/$name.digest" >"$work/$name.diff"; then
            echo "compilers: the $name build plays other bits than the g++-12 build (< g++-12, > $name):" >&2
            cat "$work/$name.diff" >&2
            return 1
        fi
        echo "   the same $(wc -l <"$work/$name.digest") scene checksums as g++-12"
    else
        cp "$work/$name.digest" "$work/reference.digest"
    fi
    echo "   after $(elapsed)"
}

# BUILD: whether it is a release build made with g++-12 and the object's own flags alone
plain_gxx12()
{
    local cache="$1/CMakeCache.txt" cxx
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache" 2>/dev/null || true)
    [ -n "$cxx" ] && "$cxx" -v 2>&1 | grep -qE '^gcc version 12\.' &&
        grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" &&
        grep -qx 'CMAKE_CXX_FLAGS:STRING=' "$cache" &&
        ! grep -qE '^MOTLET_(PORTABLE|SANITIZE|STATIC):BOOL=ON$|^MOTLET_HOST_FLAGS:STRING=.|^MOTLET_FLOATSIZE:STRING=64$' "$cache"
}

# BUILD: the reference checksums, those of BUILD
reference_digest()
{
    local build=$1
    echo "== compilers: g++-12, the release build $build (its warnings and suite are the caller's)"
    if ! cmake --build "$build" -j"$jobs" --target motlet_digest >"$work/reference.log" 2>&1; then
        cat "$work/reference.log"
        echo "compilers: the checksums of $build do not build" >&2
        return 1
    fi
    "$build/tests/motlet_digest" >"$work/reference.digest"
    echo "   $(wc -l <"$work/reference.digest") scene checksums, after $(elapsed)"
}

if [ -n "$reference" ] && plain_gxx12 "$reference"; then
    reference_digest "$reference"
else
    [ -z "$reference" ] || echo "== compilers: $reference is no plain g++-12 release build: building one"
    build_and_test g++-12 gcc-12 g++-12 ""
fi
build_and_test g++-11 gcc-11 g++-11 "-D_FORTIFY_SOURCE=2"
build_and_test clang-14 clang-14 clang++-14 ""
build_and_test portable gcc g++ "" -DMOTLET_PORTABLE=ON

echo "== compilers: every unit of the standard-C++ build is standard C++"
scripts/check-portable.sh

# NAME OBJDUMP FUSED RUN FLAGS CMAKE...: builds build-hostflags-NAME with FLAGS in place of
# the object's own; FUSED matches a fused multiply-add in OBJDUMP's listing; RUN starts a
# program of the build ("" on this machine, "skip" where this processor cannot run it)
host_flags()
{
    local name=$1 objdump=$2 fused=$3 run=$4 flags=$5 build="build-hostflags-$1" log="$work/host-$1.log"
    local count=0 o n
    shift 5
    echo "== host flags: $name ($flags)"
    rm -rf "$build"
    if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMOTLET_HOST_FLAGS="$flags" "$@" &&
           cmake --build "$build" -j"$jobs" --target standin_tests motlet_digest; } >"$log" 2>&1; then
        cat "$log"
        echo "host flags: the $name build failed" >&2
        return 1
    fi
    for o in "$build"/CMakeFiles/motlet_core.dir/source/*.o; do
        n=$("$objdump" -d "$o" | grep -cE "$fused" || true)
        [ "$n" -eq 0 ] || echo "   $(basename "$o" .cpp.o): $n fused multiply-adds" >&2
        count=$((count + n))
    done
    if [ "$count" -ne 0 ]; then
        echo "host flags: $name fuses $count products in the object's code" >&2
        return 1
    fi
    echo "   no fused multiply-add in the object's code"
    if [ "$run" = skip ]; then
        echo "   not run: this processor lacks AVX2 or FMA"
        return 0
    fi
    if ! ctest --test-dir "$build" -j"$jobs" -L standin --output-on-failure >"$work/host-$name.ctest" 2>&1; then
        cat "$work/host-$name.ctest"
        echo "host flags: the stand-in suite fails in the $name build" >&2
        return 1
    fi
    grep -E "tests passed" "$work/host-$name.ctest" | sed 's/^/   /'
    $run "$build/tests/motlet_digest" >"$work/host-$name.digest"
    if ! diff "$work/reference.digest" "$work/host-$name.digest"; then
        echo "host flags: the $name build plays other bits than the g++-12 build (< g++-12, > $name)" >&2
        return 1
    fi
    echo "   the same $(wc -l <"$work/host-$name.digest") scene checksums as g++-12"
    echo "   after $(elapsed)"
}

x86_fused='\svfn?m(add|sub)'
arm_fused='\s(fn?m(add|sub)|fml[as])\s'
# -march=haswell code (AVX2, FMA) runs only where the processor has them
haswell=""
grep -qw fma /proc/cpuinfo && grep -qw avx2 /proc/cpuinfo || haswell=skip
CC=gcc CXX=g++ host_flags x86-64-g++ objdump "$x86_fused" "$haswell" \
    "-O2 -ffp-contract=fast -march=haswell"

arm64=$(sysroot arm64)
gtest_arm64=$(gtest_prefix arm64)
t=$(triplet_of arm64)
arm_args=(-DGTest_DIR="$gtest_arm64/lib/cmake/GTest"
    "-DCMAKE_CROSSCOMPILING_EMULATOR=$(qemu_of arm64);-L;$arm64;-E;LD_LIBRARY_PATH=$arm64/usr/lib/$t:$arm64/lib/$t")
# clang for arm64, with the cross GCC's headers, libraries and linker (kept beside the
# builds, which name it)
mkdir -p build-hostflags-toolchains
cat >build-hostflags-toolchains/clang-arm64.cmake <<EOF
include($root/cmake/toolchains/$t.cmake)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_C_COMPILER_TARGET $t)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_CXX_COMPILER_TARGET $t)
EOF
host_flags arm64-g++ "$t-objdump" "$arm_fused" "run_arm arm64 $arm64" "-O2 -ffp-contract=fast" \
    --toolchain "cmake/toolchains/$t.cmake" "${arm_args[@]}"
host_flags arm64-clang "$t-objdump" "$arm_fused" "run_arm arm64 $arm64" "-O2" \
    --toolchain build-hostflags-toolchains/clang-arm64.cmake "${arm_args[@]}"
echo "== compilers: all passed in $(elapsed)"
