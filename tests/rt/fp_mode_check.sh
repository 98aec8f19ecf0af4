#!/bin/sh
# Fails when the shared object $1 holds an instruction that loads the x87 control word
# or the SSE control register (ldmxcsr, fldcw, fldenv, fxrstor, xrstor), or calls a C
# library routine that sets the floating-point environment. The object runs on Pd's
# audio thread and must leave its rounding and denormal modes as they are.
set -eu
[ -f "$1" ] || { echo "no such file: $1"; exit 2; }
found=$(objdump -d --no-show-raw-insn "$1" |
    grep -E '\s(v?ldmxcsr|fldcw|fnldcw|fldenv|fxrstor|fxrstor64|xrstor|xrstor64|xrstors)\s|<(fesetround|fesetenv|feupdateenv|feholdexcept|fesetexceptflag|feenableexcept|fedisableexcept|fesetmode)(@plt)?>' || true)
undefined=$(nm -D --undefined-only "$1" | grep -E ' fe(setround|setenv|updateenv|holdexcept|setexceptflag|enableexcept|disableexcept|setmode)' || true)
if [ -n "$found$undefined" ]; then
    echo "$1 changes the floating-point mode:"
    echo "$found$undefined"
    exit 1
fi
echo "$1: no instruction or call that changes the floating-point mode"
