#!/usr/bin/env bash
# Installs from Debian's archive what keltrix needs and the machine lacks.
# Safe to run again: it installs nothing that is present.
#   setup-debian.sh main   what the main job builds and runs: the engine, the
#                          program, the Python and Octave modules, the demo
#   setup-debian.sh [all]  that and what the tests, benchmarks, fuzzers and
#                          cross builds need
set -euo pipefail

main_packages=(
  cmake ninja-build g++ pkg-config
  # the program's formats: rasters, MATLAB files, NIfTI, pictures
  libgdal-dev libmatio-dev libhdf5-dev libnifti2-dev libpng-dev zlib1g-dev
  # the Python module
  python3 python3-dev python3-numpy pybind11-dev
  # the Octave module and the demo
  octave liboctave-dev
)

test_packages=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the least-squares unwrapper the benchmarks compare against
  libfftw3-dev
  # the fuzzers and the contraction tests under clang
  clang libclang-rt-14-dev
  # what the tests write and read files with (libtiff-dev also comes with libgdal-dev)
  libtiff-dev gdal-bin python3-gdal python3-nibabel
  # the Octave package's test: pkg install runs make
  make
  # the Python tests, pip install into a venv, stacks on Dask
  python3-pytest python3-venv python3-setuptools python3-pip
  python3-dask python3-distributed python3-tqdm
  # the engine's tests on 64-bit Arm (qemu-user) and Windows (Wine)
  g++-aarch64-linux-gnu qemu-user g++-mingw-w64-x86-64-posix wine wine64
  # the benchmarks' cases made from real data (an elevation model, an MRI slice),
  # and the README's gallery drawn from them
  python3-scipy python-matplotlib-data python3-matplotlib
)

case "${1:-all}" in
  main) packages=("${main_packages[@]}") ;;
  all) packages=("${main_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [main|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing from Debian: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
