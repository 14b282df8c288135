#!/usr/bin/env bash
# pip install . from a copy of the sources into a fresh virtual environment
# that sees the system's packages, with no download, then the import a new
# user would try.  Usage: check_pip_install.sh SOURCE_DIR WORK_DIR PYTHON
set -euo pipefail
src=$1 work=$2 python=$3
rm -rf "$work"
mkdir -p "$work/src"
for item in CMakeLists.txt CMakePresets.json README.md pyproject.toml setup.py cmake engine python; do
  cp -r "$src/$item" "$work/src/"
done
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-build-isolation --no-index --quiet "$work/src"
cd "$work"
"$work/venv/bin/python" -c "import keltrix, numpy; print(keltrix.unwrap(numpy.zeros((3, 3))))"
