#!/usr/bin/env bash
# The names a host meets when it compiles the object's sources beside other libraries: each
# unit compiled on its own, with the definitions a host may use, and the global names its
# object defines listed. Every one must carry the object's prefix: a C name motlet_..., or
# a C++ name inside namespace motlet. A name that stays inside one unit has internal
# linkage and is not listed at all.
#
# Usage: scripts/check-symbols.sh [PD_INCLUDE_DIR]
#        scripts/check-symbols.sh --self-test     (the check shown a unit that breaks it)
# Compilers: g++ and clang++ (ELF), and x86_64-w64-mingw32-g++ (COFF) where it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

pd_include=/usr/include/pd
self_test=0
case "${1:-}" in
    --self-test) self_test=1 ;;
    "") ;;
    *) pd_include=$1 ;;
esac
[ -f "$pd_include/m_pd.h" ] || { echo "check-symbols: no m_pd.h in $pd_include" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The global names an object defines, one per line, as the linker sees them.
defined() # NM OBJECT
{
    "$1" -g --defined-only "$2" | awk 'NF >= 3 { print $3 }'
}

# The names without the prefix, demangled, one per line after two spaces.
outsiders() # NAMES...
{
    local n d
    for n in "$@"; do
        d=$(printf '%s\n' "$n" | c++filt)
        case "$d" in
            motlet_* | _motlet_*) continue ;;
            motlet::* | "guard variable for motlet::"* | "typeinfo for motlet::"* | \
                "typeinfo name for motlet::"* | "vtable for motlet::"*) continue ;;
            # the standard library's templates as a unit instantiates them, weak and merged
            # by the linker with the host's own instances
            std::*) continue ;;
            # MinGW's own: the pointers it makes to reach another unit's names (merged by
            # the linker), and the snprintf its <stdio.h> defines in every unit calling it
            .refptr.* | "snprintf(char*, unsigned long long, char const*, ...)") continue ;;
        esac
        printf '  %s\n' "$d"
    done
}

# Compiles one unit with one compiler and its flags, and prints the names of its object
# outside the prefix under a heading; prints nothing, and succeeds, when there are none.
check_one() # LABEL CXX NM SOURCE FLAGS...
{
    local label=$1 cxx=$2 nm=$3 f=$4 o out
    local names=()
    shift 4
    o=$(mktemp "$work/XXXXXX.o")
    "$cxx" -std=c++17 -O1 -c "$@" -Isource -I"$pd_include" "$f" -o "$o" 2>"$o.log" ||
        { echo "check-symbols: $label: $f does not compile:"; cat "$o.log"; return 1; }
    mapfile -t names < <(defined "$nm" "$o")
    out=$(outsiders "${names[@]}")
    if [ -n "$out" ]; then
        echo "check-symbols: $label: $f defines names outside the prefix:"
        echo "$out"
        return 1
    fi
}

if [ $self_test -eq 1 ]; then
    # a unit with a global helper, a global variable and an unprefixed C routine beside
    # the names it may have
    {
        echo '#include "motlet.h"'
        echo 'int helper_count;'
        echo 'float shared_gain(float x) { return x * 2; }'
        echo 'extern "C" void grain_setup(void) {}'
        echo 'namespace motlet { int fine(int x) { return x; } }'
        echo 'extern "C" void motlet_fine(void) {}'
        echo 'namespace { int hidden(int x) { return x; } }'
        echo 'int use_hidden(int x) { return hidden(x) + (int)shared_gain(1); }'
    } > "$work/leaky.cpp"
    out=$(check_one self g++ nm "$work/leaky.cpp" || true)
    echo "$out"
    for name in helper_count "shared_gain(float)" grain_setup "use_hidden(int)"; do
        grep -qxF "  $name" <<<"$out" || { echo "check-symbols: the check missed $name" >&2; exit 1; }
    done
    for name in "motlet::fine(int)" motlet_fine "(anonymous namespace)::hidden(int)"; do
        if grep -qxF "  $name" <<<"$out"; then
            echo "check-symbols: the check refused $name, which is allowed" >&2
            exit 1
        fi
    done
    echo "check-symbols: the check finds each name outside the prefix, and only those"
    exit 0
fi

# Every unit with every compiler and set of definitions, as many at once as there are cores.
jobs=()
for f in source/*.cpp; do
    jobs+=("g++|g++|nm|$f|" "g++ PDINSTANCE|g++|nm|$f|-DPDINSTANCE -DPDTHREADS"
        "g++ double|g++|nm|$f|-DPD_FLOATSIZE=64" "clang++|clang++|nm|$f|"
        "clang++ PDINSTANCE|clang++|nm|$f|-DPDINSTANCE -DPDTHREADS"
        "g++ standard C++|g++|nm|$f|-DMOTLET_PORTABLE")
    if command -v x86_64-w64-mingw32-g++ >/dev/null && command -v x86_64-w64-mingw32-nm >/dev/null
    then
        jobs+=("MinGW|x86_64-w64-mingw32-g++|x86_64-w64-mingw32-nm|$f|")
    fi
done
pids=()
for k in "${!jobs[@]}"; do
    IFS='|' read -r label cxx nm f flags <<<"${jobs[$k]}"
    # shellcheck disable=SC2086
    check_one "$label" "$cxx" "$nm" "$f" $flags > "$work/$k.out" &
    pids+=($!)
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do sleep 0.2; done
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
cat "$work"/*.out
if [ $status -ne 0 ]; then
    exit 1
fi
echo "check-symbols: every global name carries the prefix (${#jobs[@]} compiles of" \
    "$(ls source/*.cpp | wc -l) units: g++, clang++ and MinGW where installed, with and" \
    "without PDINSTANCE, for double precision, and the standard-C++ build)"
