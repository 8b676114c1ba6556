#!/bin/sh
# Checks that compiled objects of the plug-in can throw nothing: no reference
# to a throwing operator new or new[] (the std::nothrow forms are fine), to
# __cxa_throw / __cxa_rethrow / __cxa_allocate_exception, or to the standard
# library's __throw_* helpers that its containers and strings call when they
# fail. An exception leaving the plug-in would end in std::terminate inside
# the game.
#
#   scripts/check-nothrow.sh OBJECT...
#
# NM names the nm to use (default: nm; i686-w64-mingw32-nm for the win32
# objects, whose symbols carry a leading underscore). Prints every offending
# reference as "OBJECT: references SYMBOL" and exits 1 when there is one.
set -u

NM=${NM:-nm}
if [ $# -eq 0 ]; then
  echo "usage: check-nothrow.sh OBJECT..." >&2
  exit 2
fi

bad=0
for object in "$@"; do
  if ! undefined=$("$NM" -u "$object" 2>&1); then
    echo "check-nothrow: $NM failed on $object: $undefined" >&2
    exit 2
  fi
  offending=$(printf '%s\n' "$undefined" | awk '{print $NF}' | sed 's/^_\(_Z\|__cxa\)/\1/' |
    grep -E '^(_Zn[wa][jmy](St11align_val_t)?|__cxa_(throw|rethrow|allocate_exception)|_ZSt[0-9]+__throw_[A-Za-z_]+.*)$')
  for symbol in $offending; do
    echo "$object: references $symbol"
    bad=1
  done
done
if [ $bad -ne 0 ]; then
  echo "check-nothrow: FAIL: the objects above can throw" >&2
  exit 1
fi
echo "check-nothrow: OK: $# objects reference no throwing operation"
