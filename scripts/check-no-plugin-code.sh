#!/bin/sh
# Checks that a program holds nothing of the plug-in itself: none of the
# symbols the plug-in's own objects define (its state, such as userList,
# sendBlock and the host record, and the code around it) is defined in the
# program. The wire layer, the platform layer and the texts are shared
# libraries of their own and are not the plug-in's.
#
#   scripts/check-no-plugin-code.sh PROGRAM PLUGIN_OBJECT...
#
# NM names the nm to use (default: nm). Prints every plug-in symbol found in
# PROGRAM as "PROGRAM: defines SYMBOL" and exits 1 when there is one.
set -u

NM=${NM:-nm}
if [ $# -lt 2 ]; then
  echo "usage: check-no-plugin-code.sh PROGRAM PLUGIN_OBJECT..." >&2
  exit 2
fi
program=$1
shift

# Definitions (text, data, bss, read-only), demangled, as "TYPE NAME". Weak
# symbols are left out: they are inline functions and templates that any user
# of a header has.
defined() {
  "$NM" -C --defined-only "$@" | awk '$2 ~ /^[TtDdBbRr]$/ { type = $2; $1 = ""; $2 = ""; sub(/^  /, ""); print type " " $0 }'
}
# The names of the plug-in's global definitions: in a linked program the
# hidden visibility of every build makes them local (lower-case types).
names() { awk '$1 ~ /^[TDBR]$/ { sub(/^[^ ]+ /, ""); print }'; }

if ! plugin=$(defined "$@" 2>&1); then
  echo "check-no-plugin-code: $NM failed on the plug-in objects: $plugin" >&2
  exit 2
fi
plugin=$(printf '%s\n' "$plugin" | names)
if [ -z "$plugin" ]; then
  echo "check-no-plugin-code: the plug-in objects define nothing" >&2
  exit 2
fi
if ! inside=$(defined "$program" 2>&1); then
  echo "check-no-plugin-code: $NM failed on $program: $inside" >&2
  exit 2
fi
inside=$(printf '%s\n' "$inside" | sed 's/^[^ ]* //')

found=$( (printf '%s\n' "$plugin" | sort -u; printf '%s\n' "$inside" | sort -u) | sort | uniq -d)
if [ -n "$found" ]; then
  printf '%s\n' "$found" | sed "s|^|$program: defines |"
  exit 1
fi
echo "$program: no plug-in symbol ($(printf '%s\n' "$plugin" | sort -u | wc -l) checked)"
