#!/usr/bin/env bash
# The shipped program keeps the hardening of cmake/Hardening.cmake: a build
# change that drops a flag fails here.
#
# Linux (an ELF with its debug information, as built, or a stripped one and
# its separate debug file): Debian's hardening-check (PIE, stack protector,
# checked functions, RELRO, BIND_NOW), then what it cannot see: every
# compilation unit of the agent's own code was
# compiled with the stack protector, stack-clash and control-flow protection
# (GCC records the options in each unit's DW_AT_producer), its functions
# start with an ENDBR64 landing pad, and the stack is not executable.
# hardening-check's own control-flow test is left out: it looks for the CET
# marking, which the linker drops because Debian 12's C start files carry
# none, so no program linked with them has it.
#
# Windows (a PE image): ASLR with high entropy and a relocation table to move
# the image, DEP, the stack protector and the checked functions linked in.
#
# Usage: hardening_test.sh elf PROGRAM [DEBUG_FILE]
#        hardening_test.sh pe PROGRAM OBJDUMP
# Exit 77 (skipped) when the build is not hardened (sanitizer builds) or a
# tool is missing.
set -euo pipefail

kind=$1 program=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "hardening checks passed: $program"
  exit 0
}

if [[ $kind == pe ]]; then
  objdump=$3
  headers=$("$objdump" -p "$program")
  for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
    grep -q "^[[:space:]]*$flag\$" <<<"$headers" || fail "the image lacks $flag"
  done
  # Without a relocation table the loader cannot move the image, whatever
  # DYNAMIC_BASE says.
  "$objdump" -h "$program" | grep -q ' \.reloc ' || fail "the image has no .reloc section"
  symbols=$("$objdump" -t "$program")
  grep -q '__stack_chk_fail$' <<<"$symbols" || fail "no stack protector (__stack_chk_fail)"
  grep -q '__stack_chk_guard$' <<<"$symbols" || fail "no stack protector (__stack_chk_guard)"
  grep -Eq '__(memcpy|memmove|memset|strcpy|strcat|sprintf|snprintf|vsnprintf)_chk$' \
    <<<"$symbols" || fail "no checked functions (_FORTIFY_SOURCE)"
  finish
fi

debug=${3:-$program}
if ! command -v hardening-check >/dev/null; then
  echo "skipped: hardening-check (Debian's devscripts) is not installed"
  exit 77
fi
if ! report=$(hardening-check --nocfprotection "$program" 2>&1); then
  fail "hardening-check: $report"
else
  echo "$report"
fi

# Each compilation unit with the options it was compiled with: the agent's
# own and, when the build links it, the static libcurl's (built with the same
# flags); the other libraries are shared objects.
ours=$(readelf --debug-dump=info "$debug" 2>/dev/null | awk '
  /DW_TAG_compile_unit/ { unit = 1; producer = ""; next }
  unit && /DW_AT_producer/ { sub(/.*: /, ""); producer = $0; next }
  unit && /DW_AT_name/ { sub(/.*: /, ""); if (producer ~ /^GNU C/) print $0 "\t" producer; unit = 0 }')
[[ -n $ours ]] || fail "no compilation unit found in the debug information"
units=0
while IFS=$'\t' read -r unit producer; do
  units=$((units + 1))
  for option in -fstack-protector-strong -fstack-clash-protection -fcf-protection=full; do
    [[ " $producer " == *" $option "* ]] || fail "$unit was compiled without $option"
  done
done <<<"$ours"
echo "$units compilation units linked in: stack protector, stack clash and control flow"

# The landing pad that indirect branches must hit under IBT.
main=$(nm "$debug" | awk '$2 == "T" && $3 == "main" { print $1 }')
entry=$(objdump -d --no-show-raw-insn --start-address="0x$main" \
  --stop-address="$(printf '0x%x' $((0x${main:-0} + 4)))" "$program" 2>/dev/null | tail -n 1)
[[ -n $main && $entry == *endbr64* ]] || fail "main does not start with endbr64: $entry"

readelf -lW "$program" | awk '$1 == "GNU_STACK" { print $7 }' | grep -qx RW ||
  fail "the stack is executable or unmarked"
readelf -dW "$program" | grep -q 'FLAGS.*BIND_NOW' || fail "no BIND_NOW flag"

finish
