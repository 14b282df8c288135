#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds keltrix and its Octave module, and
# runs the example in Octave: a noisy wrapped surface is unwrapped, its
# distance from the surface printed and a picture written.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
picture="${1:-$PWD/build/keltrix_demo.png}"
octave-cli --no-gui --norc --quiet --eval \
  "addpath('$PWD/build/release/octave'); addpath('$PWD/examples'); keltrix_demo_picture = '$picture'; keltrix_demo" \
  2> >(grep -v "ignoring const execution_exception" >&2)
