#!/usr/bin/env bash
# Installs from Debian's archive whatever the build and the tests need and the
# machine lacks. Safe to run again: it installs nothing that is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev
  octave liboctave-dev
  clang libclang-rt-14-dev
  libtiff-dev libgdal-dev gdal-bin python3-gdal libmatio-dev libhdf5-dev libnifti2-dev libpng-dev zlib1g-dev
  python3 python3-dev python3-numpy python3-pytest python3-nibabel python3-venv python3-setuptools python3-pip pybind11-dev
  googletest g++-aarch64-linux-gnu qemu-user g++-mingw-w64-x86-64-posix wine wine64
  python3-dask python3-distributed python3-tqdm
)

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
