#!/bin/sh
# Checks a built natter.dll the way the game will see it:
#   - a 32-bit PE image;
#   - exactly two exports, by undecorated name: shutdownchatclient with
#     ordinal 1 and startupchatclient with ordinal 2, neither forwarded;
#   - imports only the system functions of the table below (no compiler
#     runtime DLL, no winpthreads), and the PE header's subsystem version is
#     the oldest Windows that has them all;
#   - no thread-local data of its own in the image's TLS section (thread-local
#     variables are emulated through TlsAlloc);
#   - stdcall wherever the host calls in: startupchatclient pops its one
#     4-byte argument (ret $0x4), each of the fourteen request functions that
#     startupchatclient stores into the record pops its arguments (ret $4n,
#     n from the slot table below), and so do the worker's thread procedure
#     (handed to createThread) and the prompt answer function (handed to
#     askPlayer).
# The code checks read a stripped copy of the image: they follow the record
# stores and the arguments of the host's callbacks in the disassembly, never
# symbol names.
# Usage: scripts/check-dll.sh path/to/natter.dll
# OBJDUMP and STRIP override the tools (default i686-w64-mingw32-objdump and
# i686-w64-mingw32-strip).
set -eu

OBJDUMP=${OBJDUMP:-i686-w64-mingw32-objdump}
STRIP=${STRIP:-i686-w64-mingw32-strip}
# System DLLs the plug-in may import, lower case. msvcrt.dll is the C runtime
# that ships with every Windows since 2000.
ALLOWED_IMPORTS="kernel32.dll ws2_32.dll msvcrt.dll"
# Every function the plug-in may import: DLL, name, the first Windows version
# that has it (5.0 Windows 2000, 5.1 XP, 6.0 Vista). The image must declare
# the highest of these as its subsystem version.
ALLOWED_FUNCTIONS='
kernel32.dll AcquireSRWLockExclusive 6.0
kernel32.dll InitializeSRWLock 6.0
kernel32.dll ReleaseSRWLockExclusive 6.0
kernel32.dll GetModuleHandleExW 5.1
kernel32.dll CloseHandle 5.0
kernel32.dll CreateSemaphoreW 5.0
kernel32.dll CreateThread 5.0
kernel32.dll DeleteCriticalSection 5.0
kernel32.dll EnterCriticalSection 5.0
kernel32.dll FormatMessageA 5.0
kernel32.dll FreeLibrary 5.0
kernel32.dll FreeLibraryAndExitThread 5.0
kernel32.dll GetCurrentThreadId 5.0
kernel32.dll GetLastError 5.0
kernel32.dll GetModuleHandleA 5.0
kernel32.dll GetModuleHandleW 5.0
kernel32.dll GetProcAddress 5.0
kernel32.dll GetTickCount 5.0
kernel32.dll InitializeCriticalSection 5.0
kernel32.dll IsDBCSLeadByteEx 5.0
kernel32.dll LeaveCriticalSection 5.0
kernel32.dll LoadLibraryA 5.0
kernel32.dll MultiByteToWideChar 5.0
kernel32.dll ReleaseSemaphore 5.0
kernel32.dll SetLastError 5.0
kernel32.dll Sleep 5.0
kernel32.dll TlsAlloc 5.0
kernel32.dll TlsFree 5.0
kernel32.dll TlsGetValue 5.0
kernel32.dll TlsSetValue 5.0
kernel32.dll VirtualProtect 5.0
kernel32.dll VirtualQuery 5.0
kernel32.dll WaitForSingleObject 5.0
kernel32.dll WideCharToMultiByte 5.0
ws2_32.dll WSAGetLastError 5.0
ws2_32.dll __WSAFDIsSet 5.0
ws2_32.dll closesocket 5.0
ws2_32.dll connect 5.0
ws2_32.dll getpeername 5.0
ws2_32.dll getsockopt 5.0
ws2_32.dll htons 5.0
ws2_32.dll ioctlsocket 5.0
ws2_32.dll recv 5.0
ws2_32.dll select 5.0
ws2_32.dll send 5.0
ws2_32.dll shutdown 5.0
ws2_32.dll socket 5.0
msvcrt.dll * 5.0
'
# The request slots startupchatclient fills: record offset, name, number of
# 4-byte arguments.
SLOTS='
16 copyUsersOfKind 3
20 copyGroups 2
24 copyGroupMembers 3
28 setUserKind 2
32 sendPlayerValue6015 3
36 sendPlayerValue6008 3
40 sendPlayerValue6009 3
44 sendGroupPlayer 4
48 sendPlayer6005 2
52 sendId6006 1
56 sendChatText 4
60 copyOwnProfile 1
64 sendOwnProfile 1
68 sendIdText6019 2
'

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

# --- No winpthreads ------------------------------------------------------------------
# Linked statically, it leaves its own strings in the image.
if LC_ALL=C grep -a -q -E 'winpthread|pthread_mutex|WINPTHREAD' "$dll"; then
  fail "$dll contains winpthreads (the posix thread model's runtime); build with the -win32 compilers"
fi

# Imported functions by name: "DLL function" pairs, from the import tables
# ("DLL Name: X" followed by "hint-rva hint name" lines).
functions=$(printf '%s\n' "$headers" | tr -d '\r' | awk '
  /^[ \t]*DLL Name: / { dll = tolower($3); next }
  dll != "" && /^[ \t]*[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+[^ \t]+[ \t]*$/ { print dll " " $3; next }
  /^[ \t]*$/ { }')
[ -n "$functions" ] || fail "no imported function names found in $dll"
required=$(printf '%s\n' "$functions" | awk -v table="$ALLOWED_FUNCTIONS" '
  BEGIN {
    n = split(table, lines, "\n")
    for (i = 1; i <= n; i++) if (split(lines[i], f, " ") == 3) min[f[1] " " f[2]] = f[3]
    highest = "5.0"
  }
  {
    key = $1 " " $2
    v = (key in min) ? min[key] : (($1 " *") in min ? min[$1 " *"] : "")
    if (v == "") { bad = bad "\n  " key; next }
    if (v + 0 > highest + 0) highest = v
  }
  END {
    if (bad != "") { print "BAD" bad; exit }
    print highest
  }')
case $required in
  BAD*) fail "$dll imports functions outside the allowed table:$(printf '%s' "$required" | sed 1d | sed 's/^/\
/')" ;;
esac

# --- Windows version ------------------------------------------------------------
major=$(printf '%s\n' "$headers" | sed -n 's/^MajorSubsystemVersion[ \t]*\([0-9]*\).*/\1/p')
minor=$(printf '%s\n' "$headers" | sed -n 's/^MinorSubsystemVersion[ \t]*\([0-9]*\).*/\1/p')
[ "$major.$minor" = "$required" ] ||
  fail "the image's subsystem version is ${major:-?}.${minor:-?}; its imports need Windows $required, which it must declare (-Wl,--major-subsystem-version / --minor-subsystem-version)"

# --- Thread-local storage ----------------------------------------------------------
# The C runtime's TLS directory only marks the section's ends (8 bytes); data
# of the plug-in's own would make the loader allocate implicit TLS.
tls_size=$("$OBJDUMP" -h "$dll" | awk '$2 == ".tls" { print $3; exit }')
if [ -n "$tls_size" ] && [ $((0x$tls_size)) -gt 8 ]; then
  fail "the .tls section holds $((0x$tls_size)) bytes: thread-local variables must be emulated, not in the image's TLS"
fi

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

# --- Calling convention of the functions the host calls back ------------------
# All of .text of a stripped copy, disassembled once.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$STRIP" -o "$work/stripped.dll" "$dll" || fail "$STRIP $dll failed"
"$OBJDUMP" -d --no-show-raw-insn "$work/stripped.dll" > "$work/text.s" || fail "$OBJDUMP -d failed"

# first_ret ADDRESS: the first return instruction at or after ADDRESS (hex,
# no 0x), normalised ("ret $0x8", "ret"). A jump through a pointer met first
# (a tail call, whose callee's arguments cannot be told here) is printed
# instead, and so fails the check rather than passing on another function's
# return.
first_ret() {
  awk -v at="$1" '
    !found && index($0, at ":") == 1 { found = 1 }
    found && (/\tret/ || /\tjmp +\*/) {
      insn = $0; sub(/^[^\t]*\t[ \t]*/, "", insn); sub(/^retl/, "ret", insn); gsub(/[ \t]+/, " ", insn)
      print insn; exit
    }' "$work/text.s"
}

# expect_pops WHAT ADDRESS N: the function at ADDRESS returns with ret $4N.
expect_pops() {
  got=$(first_ret "$2")
  want=$(printf 'ret $0x%x' $((4 * $3)))
  [ "$got" = "$want" ] ||
    fail "$1 at 0x$2 must be stdcall with $3 arguments ('$want'); it returns with '${got:-nothing found}'"
}

# The record stores of startupchatclient: "movl $ADDRESS,0xOFFSET(%reg)", read
# from its start up to its first return.
stores=$(awk -v at="${start#0x}" '
  !found && index($0, at ":") == 1 { found = 1 }
  found && /\tret/ { exit }
  found && /movl? +\$0x[0-9a-f]+,0x[0-9a-f]+\(%e[a-z]+\)/ {
    insn = $0; sub(/^[^\t]*\t[ \t]*/, "", insn)
    split(insn, parts, /[$,(]/)
    print parts[2], parts[3]
  }' "$work/text.s")
for slot in $(printf '%s\n' "$SLOTS" | awk 'NF == 3 { print $1 ":" $2 ":" $3 }'); do
  offset=${slot%%:*}; rest=${slot#*:}; name=${rest%%:*}; count=${rest#*:}
  address=$(printf '%s\n' "$stores" | awk -v off="$(printf '0x%x' "$offset")" '$2 == off { print $1; exit }')
  [ -n "$address" ] || fail "startupchatclient stores no function at record offset $offset ($name)"
  expect_pops "$name (record offset $offset)" "${address#0x}" "$count"
done

# Code addresses handed to a host callback: "movl $ADDRESS,SLOT(%esp)" with
# ADDRESS in .text, followed by an indirect call before any other call.
text_range=$("$OBJDUMP" -h "$work/stripped.dll" | awk '$2 == ".text" { print $4, $3; exit }')
handed() {
  printf '%s\n' "$text_range" | {
    read -r vma size
    awk -v slot="$1" -v lo=$((0x$vma)) -v hi=$((0x$vma + 0x$size)) '
      function hex(s,   i, c, v) { v = 0; s = tolower(s); sub(/^0x/, "", s)
        for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)) - 1; v = v * 16 + c }
        return v }
      {
        insn = $0; sub(/^[^\t]*\t[ \t]*/, "", insn)
        if (insn ~ /^call/) {
          if (pending != "" && insn ~ /^call +\*%/) print pending
          pending = ""; next
        }
        if (match(insn, /^movl? +\$0x[0-9a-f]+,/)) {
          target = insn; sub(/^movl? +\$/, "", target); sub(/,.*/, "", target)
          dest = insn; sub(/^[^,]*,/, "", dest)
          v = hex(target)
          if (dest == slot && v >= lo && v < hi) pending = target
        }
      }' "$work/text.s" | sort -u
  }
}
thread_procs=$(handed '0x8(%esp)')
[ "$(printf '%s\n' "$thread_procs" | grep -c .)" -eq 1 ] ||
  fail "expected one thread procedure handed to createThread as its third argument, found: ${thread_procs:-none}"
expect_pops "the worker's thread procedure" "${thread_procs#0x}" 1
answers=$(handed '(%esp)')
[ "$(printf '%s\n' "$answers" | grep -c .)" -eq 1 ] ||
  fail "expected one answer function handed to askPlayer as its first argument, found: ${answers:-none}"
expect_pops "the prompt answer function" "${answers#0x}" 2

echo "check-dll: OK: $dll (exports: shutdownchatclient @1, startupchatclient @2;" \
  "imports: $(printf '%s ' $imports), $(printf '%s\n' "$functions" | grep -c .) functions, Windows $required;" \
  "stdcall: startupchatclient, 14 request slots, thread procedure, answer function)"
