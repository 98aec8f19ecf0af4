#!/bin/sh
# fp_mode_check.sh held to what it must see: the call in CALLER (fesetround) and the
# instruction in LOADER (ldmxcsr), each with status 1 and named; and status 2, not a pass,
# for CLEAN when objdump or nm cannot be found.
# Usage: fp_mode_check_test.sh CHECK CALLER LOADER CLEAN
set -u
check=$1 caller=$2 loader=$3 clean=$4
failed=0
expect() # WHAT STATUS TEXT -- COMMAND...: the command exits with STATUS and prints TEXT
{
    what=$1 want=$2 text=$3
    shift 4
    out=$("$@" 2>&1)
    got=$?
    if [ "$got" -ne "$want" ] || ! printf '%s\n' "$out" | grep -q -- "$text"; then
        echo "FAIL: $what: status $got, want $want with \"$text\"; it said:"
        printf '%s\n' "$out"
        failed=1
    else
        echo "ok: $what"
    fi
}
expect "a C library call that sets the rounding" 1 "fesetround" -- sh "$check" "$caller"
expect "an instruction that loads the SSE control register" 1 "ldmxcsr" -- sh "$check" "$loader"
# a folder of the tools the check runs, but for one of objdump and nm
tools=$(mktemp -d)
trap 'rm -rf "$tools"' EXIT
for missing in objdump nm; do
    rm -f "$tools"/*
    for t in sh grep objdump nm; do
        [ "$t" = "$missing" ] || ln -s "$(command -v "$t")" "$tools/$t"
    done
    expect "$missing missing" 2 "$missing not found" -- env PATH="$tools" sh "$check" "$clean"
done
exit $failed
