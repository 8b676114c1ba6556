#!/bin/sh
# Checks Windows console programs the way a studio will run them next to the
# game's natter.dll, on a machine with nothing else installed:
#   - a 32-bit PE image (FORMAT overrides: pei-x86-64 for the x86_64 build),
#     so that it loads the 32-bit natter.dll the game ships;
#   - a console program (subsystem Windows CUI);
#   - imports only from system DLLs (no compiler runtime DLL such as
#     libgcc_s*, libstdc++* or libwinpthread*: linked statically);
#   - no winpthreads inside (the -win32 compilers, as for natter.dll).
# Usage: scripts/check-exe.sh program.exe...
# OBJDUMP overrides the tool (default i686-w64-mingw32-objdump).
set -eu

OBJDUMP=${OBJDUMP:-i686-w64-mingw32-objdump}
FORMAT=${FORMAT:-pei-i386}
ALLOWED_IMPORTS="kernel32.dll ws2_32.dll msvcrt.dll"

fail() {
  echo "check-exe: FAIL: $*" >&2
  exit 1
}

[ $# -ge 1 ] || { echo "usage: $0 program.exe..." >&2; exit 2; }
command -v "$OBJDUMP" >/dev/null 2>&1 || fail "$OBJDUMP not found (install binutils-mingw-w64-i686)"

for exe in "$@"; do
  [ -f "$exe" ] || fail "$exe: no such file"
  format=$("$OBJDUMP" -f "$exe" 2>/dev/null | sed -n 's/.*file format //p')
  [ "$format" = "$FORMAT" ] || fail "$exe: file format '${format:-unknown}', expected $FORMAT"
  headers=$("$OBJDUMP" -p "$exe" | tr -d '\r') || fail "$OBJDUMP -p $exe failed"
  printf '%s\n' "$headers" | grep -q '^Subsystem.*(Windows CUI)' || fail "$exe is not a console program"
  imports=$(printf '%s\n' "$headers" | sed -n 's/^[ \t]*DLL Name: //p')
  [ -n "$imports" ] || fail "$exe imports nothing; the import table is missing"
  for imp in $imports; do
    lower=$(printf '%s' "$imp" | tr '[:upper:]' '[:lower:]')
    case " $ALLOWED_IMPORTS " in
      *" $lower "*) ;;
      *) fail "$exe imports $imp; only system DLLs are allowed ($ALLOWED_IMPORTS): link the compiler's runtime statically (-static)" ;;
    esac
  done
  if LC_ALL=C grep -a -q -E 'winpthread|pthread_mutex|WINPTHREAD' "$exe"; then
    fail "$exe contains winpthreads (the posix thread model's runtime); build with the -win32 compilers"
  fi
  echo "check-exe: OK: $exe ($format, console, imports: $(printf '%s ' $imports | tr '[:upper:]' '[:lower:]'))"
done
