#!/bin/sh
# Checks that compiled objects of the plug-in use vector registers (xmm, ymm)
# only in the functions chosen at run time after a processor check, which are
# named for their instruction set (...Sse2, ...Ssse3, ...Avx2). The 32-bit
# DLL must also run on processors without SSE2, and an emulator runs such
# instructions whatever processor it plays, so this is where that shows.
#
#   scripts/check-vector-code.sh OBJECT...
#
# OBJDUMP names the objdump to use (default: objdump). Prints every offending
# function as "OBJECT: FUNCTION" and exits 1 when there is one.
set -u

OBJDUMP=${OBJDUMP:-objdump}
if [ $# -eq 0 ]; then
  echo "usage: check-vector-code.sh OBJECT..." >&2
  exit 2
fi

bad=0
for object in "$@"; do
  if ! listing=$("$OBJDUMP" -d --no-show-raw-insn -C "$object" 2>&1); then
    echo "check-vector-code: $OBJDUMP failed on $object: $listing" >&2
    exit 2
  fi
  offending=$(printf '%s\n' "$listing" | awk '
    /^[0-9a-f]+ <.*>:$/ { f = substr($0, index($0, "<") + 1); sub(/>:$/, "", f); next }
    /%[xy]mm[0-9]/ && f !~ /(Sse2|Ssse3|Avx2)\(/ && !(f in seen) { seen[f] = 1; print f }')
  if [ -n "$offending" ]; then
    printf '%s\n' "$offending" | sed "s|^|$object: |"
    bad=1
  fi
done
exit $bad
