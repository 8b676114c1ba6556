#!/bin/sh
# Checks a built natter.dll the way the game will see it:
#   - a 32-bit PE image;
#   - exactly two exports, by undecorated name: shutdownchatclient with
#     ordinal 1 and startupchatclient with ordinal 2, neither forwarded;
#   - imports only from system DLLs (no compiler runtime DLL next to it);
#   - startupchatclient pops its one 4-byte argument (stdcall: ret $0x4).
# Usage: scripts/check-dll.sh path/to/natter.dll
# OBJDUMP overrides the objdump used (default i686-w64-mingw32-objdump).
set -eu

OBJDUMP=${OBJDUMP:-i686-w64-mingw32-objdump}
# System DLLs the plug-in may import, lower case. msvcrt.dll is the C runtime
# that ships with every Windows since 2000.
ALLOWED_IMPORTS="kernel32.dll ws2_32.dll msvcrt.dll"

fail() {
  echo "check-dll: FAIL: $*" >&2
  exit 1
}

[ $# -eq 1 ] || { echo "usage: $0 path/to/natter.dll" >&2; exit 2; }
dll=$1
[ -f "$dll" ] || fail "$dll: no such file"
command -v "$OBJDUMP" >/dev/null 2>&1 || fail "$OBJDUMP not found (install binutils-mingw-w64-i686)"

format=$("$OBJDUMP" -f "$dll" 2>/dev/null | sed -n 's/.*file format //p')
[ "$format" = "pei-i386" ] || fail "$dll: not a 32-bit Windows image (file format '${format:-unknown}', expected pei-i386)"

headers=$("$OBJDUMP" -p "$dll") || fail "$OBJDUMP -p $dll failed"

# --- Exports -----------------------------------------------------------------
# objdump lists the name table as "[ index] name", index = ordinal - base, and
# the address table as "[ index] +base[ ordinal] RVA Export RVA".
base=$(printf '%s\n' "$headers" | sed -n 's/^Export Address Table -- Ordinal Base \([0-9][0-9]*\).*/\1/p')
[ -n "$base" ] || fail "$dll has no export table"

names=$(printf '%s\n' "$headers" | awk -v base="$base" '
  /^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
  inside && /^[ \t]*$/ { exit }
  inside {
    line = $0
    sub(/^[ \t]*\[[ \t]*/, "", line)
    index_ = line; sub(/\].*/, "", index_)
    name = line; sub(/^[^\]]*\][ \t]*/, "", name)
    print (index_ + base) " " name
  }')
count=$(printf '%s\n' "$names" | grep -c . || true)
[ "$count" -eq 2 ] || fail "expected exactly 2 exported names, found $count:
$names"
printf '%s\n' "$names" | grep -qx '1 shutdownchatclient' ||
  fail "shutdownchatclient is not exported undecorated with ordinal 1; exports (ordinal name):
$names"
printf '%s\n' "$names" | grep -qx '2 startupchatclient' ||
  fail "startupchatclient is not exported undecorated with ordinal 2; exports (ordinal name):
$names"

# RVA of ordinal 2 from the address table.
entry=$(printf '%s\n' "$headers" | awk '
  /^Export Address Table -- Ordinal Base/ { inside = 1; next }
  inside && /^[ \t]*$/ { exit }
  inside && /\+base\[[ \t]*2\]/ { print; exit }')
case $entry in
  *"Export RVA"*) ;;
  *) fail "startupchatclient (ordinal 2) is not a plain export: '${entry:-missing}'" ;;
esac
rva=$(printf '%s\n' "$entry" | sed 's/.*+base\[[ \t]*2\][ \t]*\([0-9a-fA-F][0-9a-fA-F]*\).*/\1/')
image_base=$(printf '%s\n' "$headers" | sed -n 's/^ImageBase[ \t]*\([0-9a-fA-F][0-9a-fA-F]*\).*/\1/p')
if [ -z "$rva" ] || [ -z "$image_base" ]; then
  fail "cannot find the address of startupchatclient"
fi
start=$(printf '0x%x' $((0x$image_base + 0x$rva)))
stop=$(printf '0x%x' $((start + 0x4000)))

# --- Imports -----------------------------------------------------------------
imports=$(printf '%s\n' "$headers" | sed -n 's/^[ \t]*DLL Name: //p' | tr -d '\r')
[ -n "$imports" ] || fail "$dll imports nothing; the import table is missing"
for imp in $imports; do
  lower=$(printf '%s' "$imp" | tr '[:upper:]' '[:lower:]')
  case " $ALLOWED_IMPORTS " in
    *" $lower "*) ;;
    *) fail "$dll imports $imp; only system DLLs are allowed ($ALLOWED_IMPORTS). \
Compiler runtime DLLs (libgcc_s*, libstdc++*, libwinpthread*) must be linked statically." ;;
  esac
done

# --- Calling convention of startupchatclient ---------------------------------
# The function runs from its address to the next symbol label. In an image
# without symbols there is no such label, and the first return ends the check.
disasm=$("$OBJDUMP" -d --no-show-raw-insn --start-address="$start" --stop-address="$stop" "$dll") ||
  fail "$OBJDUMP -d $dll failed"
rets=$(printf '%s\n' "$disasm" | awk '
  /^[0-9a-f]+ <.*>:$/ {
    labels++
    if (labels == 1) { stripped = ($0 ~ /<\.text\+/); next }
    exit
  }
  labels == 1 && /\tret/ {
    insn = $0; sub(/^[^\t]*\t[ \t]*/, "", insn); gsub(/[ \t]+/, " ", insn)
    print insn
    if (stripped) exit
  }')
[ -n "$rets" ] || fail "no return instruction found in startupchatclient at $start"
bad=$(printf '%s\n' "$rets" | grep -vx 'retl\{0,1\} \$0x4' || true)
[ -z "$bad" ] || fail "startupchatclient must return with 'ret \$0x4' (stdcall, one 4-byte argument); found:
$rets"

echo "check-dll: OK: $dll (exports: shutdownchatclient @1, startupchatclient @2;" \
  "imports: $(printf '%s ' $imports); startupchatclient returns with ret \$0x4)"
