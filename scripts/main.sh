#!/usr/bin/env bash
# Sets up a fresh Debian machine with what the main job needs, builds the
# engine, the program and the Python and Octave modules (no tests), and runs
# the example in Octave: a noisy wrapped surface is unwrapped, its distance
# from the surface printed and a picture written. Ends by saying where the
# program and the modules are.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-debian.sh main
cmake --preset main >/dev/null
cmake --build --preset main -j "$(nproc)"
picture="${1:-$PWD/build/keltrix_demo.png}"
# Debian 12's Octave can print "ignoring const execution_exception" as it
# exits; the message is Octave's own, not the module's.
octave-cli --no-gui --norc --quiet --eval \
  "addpath('$PWD/build/main/octave'); addpath('$PWD/examples'); keltrix_demo_picture = '$picture'; keltrix_demo" \
  2> >(grep -v "ignoring const execution_exception" >&2)
echo
cat build/main/front-ends.txt
