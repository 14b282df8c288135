"""What a build of the Python module says when the interpreter lacks what it
needs: NumPy, pybind11, Python's headers (CMake), or setuptools and wheel
(setup.py, as pip runs it). Each message names what is missing, Debian's
package and the pip line for that interpreter."""

import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PACKAGE_FILES = ["CMakeLists.txt", "CMakePresets.json", "README.md", "pyproject.toml", "setup.py",
                 "cmake", "engine", "python"]


def clean_environment():
    # A sanitized build preloads its runtime into the tests; not into these.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run(command, cwd=None):
    return subprocess.run(command, cwd=cwd, env=clean_environment(), capture_output=True, text=True)


def bare_venv(path, with_pip=False):
    """A virtual environment of this interpreter that sees none of the system's packages."""
    run([sys.executable, "-m", "venv", str(path)] + ([] if with_pip else ["--without-pip"]))
    python = path / "bin" / "python"
    assert python.exists()
    return python


def site_packages(python):
    return run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"]).stdout.strip()


def link_modules(python, names):
    """Makes this interpreter's own copies of the named top-level modules visible in a venv."""
    target = site_packages(python)
    for name in names:
        origin = importlib.util.find_spec(name).origin
        source = os.path.dirname(origin) if origin.endswith("__init__.py") else origin
        os.symlink(source, os.path.join(target, os.path.basename(source)))


def copy_sources(destination):
    destination.mkdir()
    for item in PACKAGE_FILES:
        source = os.path.join(SOURCE, item)
        if os.path.isdir(source):
            shutil.copytree(source, destination / item)
        else:
            shutil.copy(source, destination / item)
    return destination


def assert_says(result, fragments):
    text = result.stdout + result.stderr
    assert result.returncode != 0, text
    for fragment in fragments:
        assert fragment in text, f"{fragment!r} not in:\n{text}"


def configure(tmp_path, *options):
    """Configures the project with the Python module alone."""
    return run(["cmake", "-G", "Ninja", "-S", SOURCE, "-B", str(tmp_path / "build"),
                "-DKELTRIX_BUILD_TESTS=OFF", "-DKELTRIX_BUILD_BENCHMARKS=OFF", "-DKELTRIX_BUILD_EXAMPLES=OFF",
                "-DKELTRIX_BUILD_CLI=OFF", "-DKELTRIX_BUILD_OCTAVE=OFF", "-DKELTRIX_BUILD_MATLAB=OFF",
                "-DKELTRIX_BUILD_PYTHON=ON", "-DKELTRIX_INSTALL=OFF", *options])


@pytest.mark.parametrize("case", ["no numpy", "no pybind11", "no headers"])
def test_cmake_says_what_the_python_module_lacks_and_how_to_get_it(tmp_path, case):
    if case == "no numpy":
        python = bare_venv(tmp_path / "venv")
        result = configure(tmp_path, f"-DPython3_EXECUTABLE={python}")
        fragments = [f"{python} has no NumPy", "apt-get install python3-numpy",
                     f"{python} -m pip install numpy", "-DKELTRIX_BUILD_PYTHON=OFF"]
    elif case == "no pybind11":
        result = configure(tmp_path, f"-DPython3_EXECUTABLE={sys.executable}",
                           "-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON")
        fragments = ["pybind11's CMake files were not found", "apt-get install pybind11-dev",
                     f"{sys.executable} -m pip install pybind11"]
    else:
        result = configure(tmp_path, f"-DPython3_EXECUTABLE={sys.executable}",
                           f"-DPython3_INCLUDE_DIR={tmp_path / 'no-headers'}")
        fragments = [f"{sys.executable} has no headers", "apt-get install python3-dev"]
    assert_says(result, fragments)


def test_cmake_names_the_interpreter_it_builds_for(tmp_path):
    result = configure(tmp_path, f"-DPython3_EXECUTABLE={sys.executable}")
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"The Python module is built for {sys.executable} (Python " in result.stdout


# (case, modules of this interpreter the venv gets, what the message lists as
# missing, the Debian packages and the pip names it gives)
SETUP_CASES = [
    ("bare venv", [], ["setuptools", "numpy", "wheel"],
     "python3-setuptools python3-numpy python3-wheel", "setuptools numpy wheel"),
    ("no wheel", ["setuptools", "pkg_resources", "_distutils_hack", "numpy"], ["wheel"],
     "python3-wheel", "wheel"),
    ("no numpy", ["setuptools", "pkg_resources", "_distutils_hack", "wheel"], ["numpy"],
     "python3-numpy", "numpy"),
]


@pytest.mark.parametrize("case, linked, missing, debian, pip", SETUP_CASES, ids=[c[0] for c in SETUP_CASES])
def test_setup_py_says_what_the_interpreter_lacks_and_how_to_get_it(tmp_path, case, linked, missing, debian, pip):
    for name in linked:
        if importlib.util.find_spec(name) is None:
            pytest.skip(f"this interpreter has no {name} to lend the venv")
    python = bare_venv(tmp_path / "venv")
    link_modules(python, linked)
    result = run([str(python), os.path.join(SOURCE, "setup.py"), "bdist_wheel"], cwd=tmp_path)
    lacks = result.stderr.split("it lacks:\n", 1)[-1].split("Either")[0]
    assert [line.split()[0] for line in lacks.splitlines()] == missing, result.stderr
    assert_says(result, [f"cannot be built for {python}", f"apt-get install {debian}",
                         "/usr/bin/python3 -m venv --system-site-packages .venv",
                         f"{python} -m pip install {pip}"])


def test_pip_install_into_a_venv_without_numpy_says_so(tmp_path):
    """The README's pip line, run with an interpreter that lacks NumPy and wheel:
    pip shows the message instead of `invalid command 'bdist_wheel'`."""
    python = bare_venv(tmp_path / "venv", with_pip=True)
    sources = copy_sources(tmp_path / "src")
    result = run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", str(sources)])
    assert_says(result, ["numpy (the module's arrays)", "apt-get install python3-numpy",
                         f"{python} -m pip install numpy"])
    assert "invalid command 'bdist_wheel'" not in result.stdout + result.stderr


def test_setup_py_runs_with_an_interpreter_that_has_everything():
    result = run([sys.executable, os.path.join(SOURCE, "setup.py"), "--name"], cwd=SOURCE)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == "keltrix"
