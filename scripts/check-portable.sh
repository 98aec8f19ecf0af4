#!/usr/bin/env bash
# The standard-C++ build holds no GNU extension in any of its units: every source the
# object is built from (MOTLET_SOURCES in CMakeLists.txt), preprocessed, its own lines and
# those of the headers it includes from source/ (told apart by the line markers) searched
# for GNU C++'s vector types, builtins, attributes, asm and the other GNU keywords. Two
# views of each unit:
#   as MSVC sees it   the compiler's own macros all gone (-undef) and MSVC's in their
#                     place (_MSC_VER, _WIN32, _M_X64 or _M_ARM64), so MOTLET_PORTABLE comes
#                     from motlet_compiler.h as it does there; the system's headers left
#                     empty (each one the unit asks for is made, empty, when it is missed),
#                     so no GCC macro of theirs is taken for one of the object's; Pd's
#                     headers as they are; macros expanded, so a macro of the object's that
#                     hides an attribute shows where it is used. For each float size, the
#                     multi-instance Pd, and a host that compiles Pd in (PD_INTERNAL).
#   as g++ builds it  -DMOTLET_PORTABLE on g++'s own macros (x86-64 on Linux), with the
#                     directives done and the macros left as written (-fdirectives-only):
#                     the lines, and the macros' definitions, that the CMake option
#                     compiles on any compiler.
# Before the units, a probe: the object's non-portable inline macro must be found, so that
# a change of the line markers cannot make the search see nothing. Usage:
# scripts/check-portable.sh (scripts/test-compilers.sh runs it)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
need_packages g++ puredata-dev

gnu='vector_size|__builtin_|__attribute__|__asm__|\basm\b|__typeof|__extension__|__int128|__PRETTY_FUNCTION__|__label__|\b__thread\b'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/system"
msvc=(-undef -nostdinc -nostdinc++ -D_MSC_VER=1930 -D_MSC_FULL_VER=193000000 -D_MSVC_LANG=201703L
    -D_WIN32=1 -D_WIN64=1 -I"$work/system" -idirafter /usr/include/pd)
portable=(-DMOTLET_PORTABLE -I/usr/include/pd -fdirectives-only)

units=$(sed -n '/^set(MOTLET_SOURCES/,/)/p' CMakeLists.txt | grep -oE 'source/[A-Za-z0-9_]+\.cpp' || true)
if [ "$(wc -w <<<"$units")" -lt 8 ]; then
    echo "portable: found only '$units' in CMakeLists.txt's MOTLET_SOURCES" >&2
    exit 1
fi

# FILE OUT ARGS...: preprocesses FILE into OUT, making each missing system header, empty
preprocess()
{
    local file=$1 out=$2 err missing try
    shift 2
    for try in $(seq 100); do
        if err=$(g++ -std=c++17 -E -Isource "$@" "$file" -o "$out" 2>&1); then
            return 0
        fi
        missing=$(sed -n 's/.*fatal error: \([^:]*\): No such file or directory.*/\1/p' <<<"$err" | head -n 1)
        if [ -z "$missing" ] || [ -e "$work/system/$missing" ]; then
            echo "$err" >&2
            echo "portable: $file does not preprocess" >&2
            return 1
        fi
        mkdir -p "$work/system/$(dirname "$missing")"
        : >"$work/system/$missing"
    done
    echo "portable: $file asks for too many headers" >&2
    return 1
}

# OUT: the lines of OUT that come from source/, each as FILE:LINE: TEXT
own_lines()
{
    awk '/^# [0-9]+ "/ { file = $3; gsub(/"/, "", file); line = $2; own = (file ~ /^source\//); next }
        { if (own) print file ":" line ": " $0; line++ }' "$1"
}

# the probe: what the search must find, the vector build's noinline, in a source/ of its own
mkdir -p "$work/probe/source"
printf '#include "motlet_compiler.h"\nMOTLET_NOINLINE void probe();\n' >"$work/probe/source/probe.cpp"
(cd "$work/probe" && preprocess source/probe.cpp probe.i -I"$root/source")
if ! own_lines "$work/probe/probe.i" | grep -qE "$gnu"; then
    echo "portable: the search misses the vector build's MOTLET_NOINLINE: it would find nothing" >&2
    exit 1
fi

found=0 views=0
# NAME ARGS...: every unit, preprocessed with ARGS, searched
search()
{
    local name=$1 unit base hits
    shift
    for unit in $units; do
        base=$(basename "$unit" .cpp)
        preprocess "$unit" "$work/$base.i" "$@"
        if [ "$(own_lines "$work/$base.i" | wc -l)" -eq 0 ]; then
            echo "portable: $unit ($name) has no line of its own after preprocessing" >&2
            exit 1
        fi
        hits=$(own_lines "$work/$base.i" | grep -E "$gnu" || true)
        if [ -n "$hits" ]; then
            echo "portable: $unit uses GNU extensions $name:" >&2
            echo "$hits" | head -n 20 >&2
            found=1
        fi
    done
    views=$((views + 1))
}

for float in 32 64; do
    search "as MSVC builds it for x64, $float-bit floats" "${msvc[@]}" -D_M_X64=100 -D_M_AMD64=100 \
        -DPD_FLOATSIZE=$float
done
search "as MSVC builds it for arm64" "${msvc[@]}" -D_M_ARM64=1 -DPD_FLOATSIZE=32
search "as MSVC builds it for a multi-instance Pd" "${msvc[@]}" -D_M_X64=100 -DPD_FLOATSIZE=32 \
    -DPDINSTANCE=1 -DPDTHREADS=1
search "as MSVC builds it into a host's Pd" "${msvc[@]}" -D_M_X64=100 -DPD_FLOATSIZE=32 \
    -DPD=1 -DPD_INTERNAL=1
for float in 32 64; do
    search "in g++'s portable build, $float-bit floats" "${portable[@]}" -DPD_FLOATSIZE=$float
done
if [ "$found" -ne 0 ]; then
    exit 1
fi
echo "   none in the $(wc -w <<<"$units") units, in $views views (MSVC's x64, arm64, multi-instance," \
    "compiled-in; g++'s portable build)"
