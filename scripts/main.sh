#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds keltrix and unwraps a synthetic map.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
./build/release/examples/keltrix_unwrap_demo "$@"
