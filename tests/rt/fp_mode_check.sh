#!/bin/sh
# Fails when the shared object $1 holds an instruction that loads the x87 control word
# or the SSE control register (ldmxcsr, fldcw, fldenv, fxrstor, xrstor), or calls a C
# library routine that sets the floating-point environment. The object runs on Pd's
# audio thread and must leave its rounding and denormal modes as they are.
# Exit status: 0 nothing found, 1 found, 2 the check could not be made (no such file,
# objdump or nm missing or failing): a check that cannot look must not pass.
set -eu
[ -f "$1" ] || { echo "no such file: $1"; exit 2; }
for tool in objdump nm; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found: cannot check $1"; exit 2; }
done
code=$(objdump -d --no-show-raw-insn "$1") || { echo "objdump cannot read $1"; exit 2; }
imports=$(nm -D --undefined-only "$1") || { echo "nm cannot read $1"; exit 2; }
found=$(printf '%s\n' "$code" |
    grep -E '\s(v?ldmxcsr|fldcw|fnldcw|fldenv|fxrstor|fxrstor64|xrstor|xrstor64|xrstors)\s|<(fesetround|fesetenv|feupdateenv|feholdexcept|fesetexceptflag|feenableexcept|fedisableexcept|fesetmode)(@plt)?>' || true)
undefined=$(printf '%s\n' "$imports" | grep -E ' fe(setround|setenv|updateenv|holdexcept|setexceptflag|enableexcept|disableexcept|setmode)' || true)
if [ -n "$found$undefined" ]; then
    echo "$1 changes the floating-point mode:"
    echo "$found$undefined"
    exit 1
fi
echo "$1: no instruction or call that changes the floating-point mode"
