#!/usr/bin/env bash
# The Mac packages, checked as far as a Linux machine can (no Mac runs them here):
# scripts/check-mac.py on Darwin-fat-32 and Darwin-fat-64, each against the Linux x86-64
# package of its float size (the same files, the same objects file, no fused multiply-add
# that the Linux module lacks), with Pd's functions taken from the Linux Pd 0.56 of the
# platform cache and Debian's Pd 0.53 as the older Pd; then the check itself, on modules and
# packages with one fault each (tests/platforms/check_mac_test.py). Reads the packages and
# builds that scripts/package.sh left in dist/ and build-pkg-*/, and makes the four it needs
# when one is missing. Usage: scripts/test-mac.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
. scripts/platform-cache.sh
need_packages llvm-14 python3 puredata-core binutils

version=$(sed -n 's/^project(motlet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
linux_dek() { echo "dist/motlet~[v$version](Linux-amd64-$1).dek"; }
mac_dek() { echo "dist/motlet~[v$version](Darwin-amd64-$1)(Darwin-arm64-$1).dek"; }
linux_module() { find "build-pkg-Linux-amd64-$1" -maxdepth 1 -type f -name 'motlet~.*'; }

ready=1
for fs in 32 64; do
    for f in "$(linux_dek "$fs")" "$(mac_dek "$fs")" "build-pkg-Darwin-fat-$fs-arm64/compile_commands.json"; do
        [ -f "$f" ] || ready=0
    done
    [ -n "$(linux_module "$fs" 2>/dev/null)" ] || ready=0
done
if [ "$ready" = 0 ]; then
    echo "== mac: packages (scripts/package.sh Linux-amd64-32 Linux-amd64-64 Darwin-fat-32 Darwin-fat-64)"
    scripts/package.sh Linux-amd64-32 Linux-amd64-64 Darwin-fat-32 Darwin-fat-64
fi

pd53=$(command -v pd)
libsystem="$(dirname "$(zig_exe)")/lib/libc/darwin/libSystem.11.tbd"
for fs in 32 64; do
    echo "== mac: $(mac_dek "$fs")"
    /usr/bin/python3 scripts/check-mac.py --pd "$(pd_056_exe "linux-$fs")" --older-pd "$pd53" \
        --libsystem "$libsystem" --floatsize "$fs" --like "$(linux_dek "$fs")" \
        --linux-module "$(linux_module "$fs")" --dek "$(mac_dek "$fs")"
done

echo "== mac: the check, on modules and packages with one fault each"
/usr/bin/python3 tests/platforms/check_mac_test.py --build build-pkg-Darwin-fat-32 \
    --dek "$(mac_dek 32)" --like "$(linux_dek 32)" --linux-module "$(linux_module 32)" \
    --pd "$(pd_056_exe linux-32)" --older-pd "$pd53" --libsystem "$libsystem"
