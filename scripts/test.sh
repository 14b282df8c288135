#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds keltrix twice (optimised, and under
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in both,
# runs the engine's tests under ThreadSanitizer, then fuzzes the engine for a
# minute (KELTRIX_FUZZ_SECONDS) and each file reader of the program for 15
# seconds (KELTRIX_FUZZ_READER_SECONDS) under clang's libFuzzer and the
# sanitizers.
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
echo "== fuzz"
cmake --preset fuzz -DKELTRIX_FUZZ_SECONDS="${KELTRIX_FUZZ_SECONDS:-60}" \
  -DKELTRIX_FUZZ_READER_SECONDS="${KELTRIX_FUZZ_READER_SECONDS:-15}" >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz
