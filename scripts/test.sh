#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds keltrix twice (optimised, and under
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in both,
# runs the engine's tests under ThreadSanitizer, builds and runs the engine's
# tests for aarch64 (under qemu-user) and Windows (under Wine, with
# keltrix.mexw64 under a stand-in MATLAB host) and its contraction tests with
# clang, then fuzzes the engine for a minute
# (KELTRIX_FUZZ_SECONDS) and each file reader of the program for 15 seconds
# (KELTRIX_FUZZ_READER_SECONDS) under clang's libFuzzer and the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh
jobs=$(nproc)
for preset in release asan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
echo "== tsan (the engine's tests under ThreadSanitizer)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"
echo "== clang (the contraction tests with clang's own defaults)"
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"
ctest --preset clang -j "$jobs"
echo "== aarch64 (the engine's tests under qemu-user)"
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j "$jobs"
ctest --preset aarch64 -j "$jobs"
echo "== windows (the engine's tests and keltrix.mexw64 under Wine)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
# The prefix is booted, by a server that stays up, before ctest starts;
# otherwise every test waits for Wine's service processes, which also hold
# ctest's output pipe open. Must match the windows test preset.
export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
setsid -w wineboot -i </dev/null >/dev/null 2>&1
ctest --preset windows -j "$jobs"
wineserver -k || true
trap - EXIT
echo "== fuzz"
cmake --preset fuzz -DKELTRIX_FUZZ_SECONDS="${KELTRIX_FUZZ_SECONDS:-60}" \
  -DKELTRIX_FUZZ_READER_SECONDS="${KELTRIX_FUZZ_READER_SECONDS:-15}" >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz
