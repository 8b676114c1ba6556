#!/bin/sh
# Full build and test run: installs missing packages, then for each Linux
# preset (default, asan, tsan) configures, builds and runs every test, then
# cross-builds natter.dll, natter-host.exe and natter-inspect.exe (preset
# win32) and checks the DLL's exports, imports and calling convention and the
# programs' imports, then builds and tests for 32-bit Linux under qemu
# (preset linux32) and for 64-bit Windows under wine (preset win64). Stops at
# the first failing step.
# Run from anywhere; works in the repository root.
set -u

cd "$(dirname "$0")/.." || exit 1
JOBS=${JOBS:-4}
summary=""

note() {
  summary="$summary
  $1"
}

finish() {
  echo
  echo "==== summary ===="
  printf '%s\n' "$summary" | sed '/^$/d'
}

# step NAME COMMAND...: runs one step, records its result and duration, and
# ends the run with the step's name when it fails.
step() {
  name=$1
  shift
  echo
  echo "==== $name: $*"
  started=$(date +%s)
  "$@"
  rc=$?
  took=$(($(date +%s) - started))
  if [ $rc -ne 0 ]; then
    note "FAIL  $name (exit $rc, ${took}s)"
    finish
    echo
    echo "test.sh: FAILED at step '$name' (exit $rc): $*" >&2
    exit 1
  fi
  note "ok    $name (${took}s)"
}

run_ctest() {
  preset=$1
  shift
  if ctest --list-presets 2>/dev/null | grep -q "\"$preset\""; then
    "$@" ctest --preset "$preset" -j "$JOBS" --output-on-failure
  else
    "$@" ctest --test-dir "build/$preset" -j "$JOBS" --output-on-failure
  fi
}

step setup scripts/setup.sh

# ThreadSanitizer needs a fixed address-space layout on kernels with many
# bits of mmap randomisation; run its tests without ASLR when allowed.
no_aslr=""
if setarch "$(uname -m)" -R true 2>/dev/null; then
  no_aslr="setarch $(uname -m) -R"
fi

for preset in default asan tsan; do
  step "$preset: configure" cmake --preset "$preset"
  step "$preset: build" cmake --build --preset "$preset" -j "$JOBS"
  if [ "$preset" = tsan ]; then
    # shellcheck disable=SC2086 # no_aslr is a command prefix, split on purpose
    step "$preset: test" run_ctest "$preset" $no_aslr
  else
    step "$preset: test" run_ctest "$preset"
  fi
done

# Coverage-guided fuzzing (libFuzzer, ASan + UBSan), a bounded time per target.
step "fuzz: ${FUZZ_SECONDS:-60}s per target" scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

step "win32: configure" cmake --preset win32
step "win32: build" cmake --build --preset win32 -j "$JOBS"
step "win32: check natter.dll" scripts/check-dll.sh build-win32/natter.dll
step "win32: check natter-host.exe and natter-inspect.exe" scripts/check-exe.sh build-win32/natter-host.exe \
  build-win32/natter-inspect.exe
# shellcheck disable=SC2046 # one argument per object file
step "win32: objects throw nothing" env NM=i686-w64-mingw32-nm scripts/check-nothrow.sh \
  $(find build-win32/CMakeFiles/natter_core.dir build-win32/CMakeFiles/natter.dir \
    build-win32/CMakeFiles/natter_platform.dir build-win32/wire/CMakeFiles/natter_wire.dir \
    build-win32/text/CMakeFiles/natter_texts.dir -name '*.obj' | sort)
# shellcheck disable=SC2046 # one argument per object file
step "win32: vector code only where chosen at run time" env OBJDUMP=i686-w64-mingw32-objdump \
  scripts/check-vector-code.sh $(find build-win32/CMakeFiles/natter_core.dir build-win32/wire/CMakeFiles/natter_wire.dir -name '*.obj' | sort)

# 32-bit x86 Linux build (g++ -m32): unit and end-to-end tests and the C test
# host's session against natter-server, all run under qemu-i386-static.
step "linux32: configure" cmake --preset linux32
step "linux32: build" cmake --build --preset linux32 -j "$JOBS"
step "linux32: test" run_ctest linux32

# x86_64 natter.dll, the Windows test host, natter-host.exe and
# natter-inspect.exe, run under wine64 against natter-server (a fresh wine
# prefix in build-win64/wineprefix).
step "win64: configure" cmake --preset win64
step "win64: build" cmake --build --preset win64 -j "$JOBS"
step "win64: test" run_ctest win64

finish
echo
echo "test.sh: all steps passed"
