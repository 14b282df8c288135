"""Builds the compiled part of the Python module with the project's CMake.

    /usr/bin/python3 -m pip install --no-build-isolation .

uses the build tools already on the machine (Debian: cmake, ninja-build, g++,
pybind11-dev, python3-numpy, python3-setuptools, python3-wheel), so nothing
is downloaded. The module is built for the interpreter that runs this file.
"""

import importlib.util
import os
import shutil
import subprocess
import sys

# What a build needs from the interpreter that runs it: (module, what it is
# for, Debian's package for /usr/bin/python3, pip's name).
NEEDS = [
    ("setuptools", "running this file", "python3-setuptools", "setuptools"),
    ("numpy", "the module's arrays", "python3-numpy", "numpy"),
]
# A wheel (what pip builds) needs the bdist_wheel command, which setuptools
# older than 70.1 leave to the wheel package.
WHEEL_NEEDS = [("wheel", "building a wheel with this setuptools", "python3-wheel", "wheel")]
WHEEL_COMMANDS = {"bdist_wheel", "dist_info"}


def _has_bdist_wheel():
    if importlib.util.find_spec("wheel") is not None:
        return True
    try:
        return importlib.util.find_spec("setuptools.command.bdist_wheel") is not None
    except ImportError:
        return False


def missing_requirements(commands):
    """The NEEDS entries this interpreter lacks for these setup.py commands."""
    missing = [need for need in NEEDS if importlib.util.find_spec(need[0]) is None]
    if WHEEL_COMMANDS & set(commands) and not _has_bdist_wheel():
        missing += WHEEL_NEEDS
    return missing


def requirements_message(missing, python=sys.executable):
    lines = [f"keltrix cannot be built for {python} (Python {sys.version.split()[0]}); it lacks:"]
    lines += [f"  {module} ({purpose})" for module, purpose, _, _ in missing]
    debian = " ".join(package for _, _, package, _ in missing)
    pip = " ".join(name for _, _, _, name in missing)
    lines += [
        "Either use Debian's Python, which has them once installed:",
        f"  apt-get install {debian}",
        "  /usr/bin/python3 -m venv --system-site-packages .venv   (then .venv/bin/pip install --no-build-isolation .)",
        "or, where a package index is reachable, add them to this interpreter:",
        f"  {python} -m pip install {pip}",
    ]
    return "\n".join(lines)


def check_requirements(commands):
    missing = missing_requirements(commands)
    if missing:
        sys.exit(requirements_message(missing))


# Checked before setuptools is imported, so that its absence gets the same
# message as the rest.
if __name__ == "__main__":
    check_requirements(sys.argv[1:])

from setuptools import Extension, setup  # noqa: E402
from setuptools.command.build_ext import build_ext  # noqa: E402


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if shutil.which("cmake") is None:
            sys.exit("keltrix is built with CMake, which was not found: apt-get install cmake g++ "
                     "(or, where a package index is reachable, pip install cmake)")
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
        if "CMAKE_GENERATOR" not in os.environ and shutil.which("ninja"):
            # CMake's default, Makefiles, needs make, which a fresh Debian lacks.
            options += ["-G", "Ninja"]
        if importlib.util.find_spec("pybind11") is not None:
            # pybind11 from pip (a build with an index) brings its CMake files.
            import pybind11
            options.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        subprocess.run(["cmake", "-S", source_dir, "-B", build_dir] + options, check=True)
        subprocess.run(["cmake", "--build", build_dir, "--target", "keltrix_python", "--parallel"], check=True)
        subprocess.run(["cmake", "--install", build_dir, "--component", "python"], check=True)


if __name__ == "__main__":
    setup(ext_modules=[CMakeExtension("keltrix._keltrix")], cmdclass={"build_ext": CMakeBuild})
