#!/bin/sh
# scripts/check-no-plugin-code.sh finds the plug-in where it is: a program
# that links the plug-in's objects (the unit tests) fails the check, naming
# its state and its code.
#
#   plugin_code_check_selftest.sh CHECK PROGRAM_WITH_PLUGIN PLUGIN_OBJECT...
set -u
check=$1
shift
out=$(sh "$check" "$@")
rc=$?
printf '%s\n' "$out" | head -20
if [ $rc -ne 1 ]; then
  echo "expected exit status 1, got $rc"
  exit 1
fi
for symbol in 'userList' 'sendBlock' 'SetHostRecord(' 'FindOrCreateUser('; do
  if ! printf '%s\n' "$out" | grep -qF "defines natter::$symbol"; then
    echo "natter::$symbol not reported"
    exit 1
  fi
done
