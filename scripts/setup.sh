#!/bin/sh
# Installs what building and testing natter needs on Debian 12: host compilers
# and sanitizer runtimes, GoogleTest, the mingw-w64 cross toolchain for
# natter.dll, 32-bit multilib, qemu user emulation, SQLite, OpenSSL (the
# server's key hashes), PostgreSQL 15 and libpq (the server's second store;
# its tests start a throwaway cluster with the server programs), libnats,
# nats-server and haproxy (the server between the nodes of a cluster, and the
# cluster test), Python, and
# wine (64-bit loader only) for running the Windows test host, and tshark for
# the Wireshark dissector's test (its setuid question is answered with the
# default, no, as DEBIAN_FRONTEND is noninteractive); Google Benchmark and
# modp_b64 for the benchmarks (scripts/bench.sh); stress-ng for the CPU load
# of scripts/soak.sh; cpp-httplib and nlohmann-json for the server's HTTP API
# and natter-admin, CLI11 for natter-admin's command line, python3-jsonschema
# and python3-yaml for the API's test against docs/api.yaml, chromium,
# chromium-driver and python3-selenium for the moderators' console's browser
# test, prometheus for promtool, which checks the alert rules.
# Packages already installed are skipped; apt-get runs only for the rest, as
# root or through sudo.
#
#   scripts/setup.sh              the packages above
#   scripts/setup.sh PACKAGE...   these instead (scripts/bench.sh, for the
#                                 tools only the benchmarks use)
set -eu

PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev googletest libgmock-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686
  g++-multilib qemu-user-static libsqlite3-dev libssl-dev pkg-config python3
  postgresql-15 libpq-dev libnats-dev nats-server haproxy
  wine wine64 tshark
  libbenchmark-dev libmodpbase64-dev stress-ng
  libcpp-httplib-dev nlohmann-json3-dev libcli11-dev python3-jsonschema python3-yaml
  chromium chromium-driver python3-selenium prometheus"
if [ $# -gt 0 ]; then
  PACKAGES="$*"
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  echo "setup: all packages installed"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "setup: FAIL: missing packages:$missing; run as root or install sudo" >&2
  exit 1
fi

echo "setup: installing:$missing"
$as_root env DEBIAN_FRONTEND=noninteractive apt-get update
# shellcheck disable=SC2086 # word splitting of the package list is intended
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
