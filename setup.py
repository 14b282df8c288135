"""Builds the compiled part of the Python module with the project's CMake.

    python3 -m pip install --no-build-isolation .

uses the build tools already on the machine (Debian: cmake, g++,
pybind11-dev, python3-numpy, python3-setuptools), so nothing is downloaded.
"""

import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target_dir = os.path.abspath(os.path.dirname(self.get_ext_fullpath(ext.name)))
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        source_dir = os.path.abspath(os.path.dirname(__file__))
        options = [
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DKELTRIX_BUILD_TESTS=OFF", "-DKELTRIX_BUILD_EXAMPLES=OFF",
            "-DKELTRIX_BUILD_BENCHMARKS=OFF", "-DKELTRIX_BUILD_CLI=OFF",
            "-DKELTRIX_BUILD_OCTAVE=OFF", "-DKELTRIX_BUILD_MATLAB=OFF",
            "-DKELTRIX_BUILD_PYTHON=ON", "-DKELTRIX_INSTALL=OFF",
            f"-DKELTRIX_PYTHON_INSTALL_DIR={target_dir}",
        ]
        subprocess.run(["cmake", "-S", source_dir, "-B", build_dir] + options, check=True)
        subprocess.run(["cmake", "--build", build_dir, "--target", "keltrix_python", "--parallel"], check=True)
        subprocess.run(["cmake", "--install", build_dir, "--component", "python"], check=True)


setup(ext_modules=[CMakeExtension("keltrix._keltrix")], cmdclass={"build_ext": CMakeBuild})
