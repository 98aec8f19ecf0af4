#!/usr/bin/env bash
# The whole test run, from a fresh Debian 12 machine: installs what it needs, builds
# from scratch, runs every test. Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake make g++ clang libgtest-dev libbenchmark-dev valgrind \
    puredata-core puredata-dev puredata-utils python3-numpy python3-soundfile sox

jobs=$(nproc 2>/dev/null || echo 2)
# The platforms' and hosts' steps build Pd 0.56 and libpd from source tarballs beside the
# clone. Where one is missing, the parts that need it are skipped (each says so) and every
# other test runs; the end of the run lists what was skipped.
root=$(pwd)
. scripts/platform-cache.sh
export MOTLET_SKIPPED
MOTLET_SKIPPED=$(mktemp)
trap 'rm -f "$MOTLET_SKIPPED"' EXIT
tarballs() # the lines naming each missing tarball and where it goes
{
    [ -f "$pd_tarball" ] || echo "   $(tarball_missing pd)"
    [ -f "$libpd_tarball" ] || echo "   $(tarball_missing libpd)"
}
if [ -n "$(tarballs)" ]; then
    echo "== missing source tarballs: the steps that need them will be skipped"
    tarballs
fi
# the golden test prints its checksums instead of comparing them while this is set (to
# record new ones); a test run always compares
unset MOTLET_PRINT_GOLDEN
echo "== build (release)"
rm -rf build-test
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release >/dev/null
# g++-12's, warning-free: scripts/test-compilers.sh takes this build's checksums as its
# reference rather than building the same again
cmake --build build-test -j"$jobs" 2>&1 | tee build-test/build.log
if grep -q "warning:" build-test/build.log; then
    echo "the release build warns" >&2
    exit 1
fi
echo "== tests (release)"
ctest --test-dir build-test --output-on-failure -j"$jobs"

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
rm -rf build-asan
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOTLET_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
echo "== tests (sanitizers): the stand-in suite and the real-time suite"
ctest --test-dir build-asan --output-on-failure -j"$jobs" -L "standin|rt"
echo "== tests (sanitizers): arrays Pd reallocates under the object, in the real Pd"
/usr/bin/python3 tests/pd/run_pd.py --pd pd --module-dir build-asan \
    --helper-dir build-test/tests/pd/helpers --patches tests/pd/patches \
    --asan "$(g++ -print-file-name=libasan.so)" resized

echo "== double-precision build"
scripts/test-double.sh

echo "== every compiler a host uses, the standard-C++ build, a host's own flags"
scripts/test-compilers.sh build-test

echo "== every platform in a Pd of its own; the stand-in suite on ARM"
scripts/test-platforms.sh

# after the platforms' step, which brings MinGW: its objects are checked too
echo "== the names the sources define, compiled as a host compiles them"
scripts/check-symbols.sh --self-test >/dev/null
scripts/check-symbols.sh

echo "== the hosts that link Pd in: libpd, multi-instance libpd, WebAssembly"
scripts/test-hosts.sh build-test

echo "== valgrind render through Pd, short fuzz run"
scripts/test-valgrind.sh build-test
scripts/test-fuzz.sh

if [ -s "$MOTLET_SKIPPED" ]; then
    echo "== every test that ran passed, but these were SKIPPED:"
    sed 's/^/   /' "$MOTLET_SKIPPED"
    echo "== to run them too:"
    tarballs
else
    echo "== all tests passed"
fi
