#!/bin/sh
# Shows that scripts/check-dll.sh catches each fault it exists for: builds a
# small stand-in DLL (probe.c) once correct, which must pass, and once per
# fault, which must fail with the matching complaint.
#
#   tests/dll/check_dll_selftest.sh WORK_DIR
#
# CC overrides the compiler (default i686-w64-mingw32-gcc-win32).
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${1:?usage: check_dll_selftest.sh WORK_DIR}
CC=${CC:-i686-w64-mingw32-gcc-win32}
mkdir -p "$work"
failures=0

VERSION_FLAGS="-Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0"

# build NAME EXTRA_FLAGS...: the probe DLL as work/NAME/natter.dll.
build() {
  name=$1
  shift
  mkdir -p "$work/$name"
  # shellcheck disable=SC2086 # flag lists split on purpose
  "$CC" -O2 -shared -static -static-libgcc -Wl,--enable-stdcall-fixup -I"$root/include" \
    -o "$work/$name/natter.dll" "$here/probe.c" "$root/host/natter.def" "$@" \
    >"$work/$name/build.log" 2>&1 || {
    echo "selftest: FAIL: could not build the '$name' probe:"
    cat "$work/$name/build.log"
    failures=$((failures + 1))
    return 1
  }
}

# expect NAME PATTERN: check-dll.sh passes (PATTERN "OK") or fails with a
# complaint matching PATTERN.
expect() {
  name=$1
  pattern=$2
  out=$(sh "$root/scripts/check-dll.sh" "$work/$name/natter.dll" 2>&1)
  rc=$?
  if [ "$pattern" = OK ]; then
    if [ $rc -eq 0 ]; then
      echo "selftest: ok: the correct probe passes"
    else
      echo "selftest: FAIL: the correct probe was rejected: $out"
      failures=$((failures + 1))
    fi
    return
  fi
  if [ $rc -ne 0 ] && printf '%s\n' "$out" | grep -q -E "$pattern"; then
    echo "selftest: ok: $name rejected: $(printf '%s\n' "$out" | head -1)"
  else
    echo "selftest: FAIL: $name: expected a failure matching '$pattern'; check-dll.sh said (exit $rc): $out"
    failures=$((failures + 1))
  fi
}

# shellcheck disable=SC2086
build good $VERSION_FLAGS && expect good OK
# shellcheck disable=SC2086
build slot_cdecl -DBREAK_SLOT $VERSION_FLAGS && expect slot_cdecl 'sendChatText \(record offset 56\) at 0x[0-9a-f]+ must be stdcall with 4'
# shellcheck disable=SC2086
build thread_cdecl -DBREAK_THREAD $VERSION_FLAGS && expect thread_cdecl "thread procedure .* must be stdcall with 1"
# shellcheck disable=SC2086
build answer_cdecl -DBREAK_ANSWER $VERSION_FLAGS && expect answer_cdecl "answer function .* must be stdcall with 2"
# shellcheck disable=SC2086
build import -DBREAK_IMPORT $VERSION_FLAGS && expect import 'outside the allowed table'
build old_version && expect old_version 'subsystem version is [0-9]+\.[0-9]+; its imports need Windows 6\.0'
# shellcheck disable=SC2086
build tls -DBREAK_TLS $VERSION_FLAGS && expect tls '\.tls section holds'
# shellcheck disable=SC2086
build winpthreads -DBREAK_PTHREADS $VERSION_FLAGS -Wl,-Bstatic -lpthread && expect winpthreads 'contains winpthreads'

if [ $failures -ne 0 ]; then
  echo "selftest: $failures failures"
  exit 1
fi
echo "selftest: OK: check-dll.sh passes the correct probe and rejects every broken one"
