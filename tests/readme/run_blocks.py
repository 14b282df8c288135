"""Runs the fenced code blocks of README.md as they are written.

Each block runs in a scratch folder of its own, made from one fixture of the
inputs the blocks name (fixture.py lists them), with HOME (and the XDG
folders, where Octave's packages go) inside it, the
built program and the Python interpreter the module was built for first on
PATH, the built Python module on PYTHONPATH and the built Octave module on
Octave's path; build/main and build/release in the folder are the build
tree under test, and engine/ and gateway/ are copies of the sources. By the block's language:

  bash, sh, shell     bash -e -o pipefail
  python              the module's interpreter, after a prelude that defines
                      the arrays the blocks name (fixture.PYTHON_PRELUDE)
  matlab, octave      octave-cli, after fixture.OCTAVE_PRELUDE; a block that
                      builds keltrix.mex has its module loaded and its bits
                      checked against the engine's reference tool
  cpp, c++            compiled against the engine and run: its #include lines
                      first, the rest in main() after declarations of the
                      names the blocks use (wrapped, unwrapped, M, N, K)
  text                words, not code: not run

A block right after an HTML comment <!-- not run: REASON --> is not run, and
its reason is printed. A block of another language, or of none, fails
--check until it is tagged or marked.

  run_blocks.py --check            every block's language, and what is not run
  run_blocks.py --language python  runs the blocks of one language group
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import fixture

GROUPS = {"bash": "bash", "sh": "bash", "shell": "bash", "python": "python", "matlab": "octave",
          "octave": "octave", "cpp": "cpp", "c++": "cpp"}
WORDS = {"text"}
NOT_RUN = re.compile(r"^\s*<!--\s*not run:\s*(.*?)\s*-->\s*$")

CPP_PRELUDE = """\
  const int M = 40, N = 30, K = 3;
  std::vector<float> wrappedValues(static_cast<std::size_t>(M * N * K)), unwrappedValues(wrappedValues.size());
  for (std::size_t k = 0; k < wrappedValues.size(); ++k) wrappedValues[k] = std::remainder(0.7f * static_cast<float>(k % M) + 0.05f * static_cast<float>(k), 6.2831855f);
  const float* wrapped = wrappedValues.data();
  float* unwrapped = unwrappedValues.data();
"""

OCTAVE_MODULE_CHECK = """\
addpath('{tests}');
rand('seed', 5);
V = single(pi * (2 * rand(30, 20) - 1));
bits_equal(keltrix(V), reference_unwrap(V, 1, 0), 'the module it built');
printf('the module it built gives the engine''s bits\\n');
"""


class Block:
    def __init__(self, line, language, text, not_run):
        self.line, self.language, self.text, self.not_run = line, language, text, not_run

    @property
    def group(self):
        return GROUPS.get(self.language)

    def __str__(self):
        return "README.md:%d (%s)" % (self.line, self.language or "no language")


def blocks_of(readme):
    """Every fenced block, with the not-run mark right before it (blank lines
    between are allowed)."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    found, i = [], 0
    while i < len(lines):
        fence = re.match(r"^(\s*)(```+|~~~+)\s*([^\s`]*)", lines[i])
        if not fence:
            i += 1
            continue
        indent, marks, language = fence.group(1), fence.group(2), fence.group(3).lower()
        j = i - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        mark = NOT_RUN.match(lines[j]) if j >= 0 else None
        body, k = [], i + 1
        while k < len(lines) and not re.match(r"^\s*" + re.escape(marks[0]) + "{%d,}\\s*$" % len(marks), lines[k]):
            body.append(lines[k][len(indent):] if lines[k].startswith(indent) else lines[k].lstrip())
            k += 1
        found.append(Block(i + 1, language, "\n".join(body) + "\n", mark.group(1) if mark else None))
        i = k + 1
    return found


class Scratch:
    """The folders the blocks run in, each a copy of one fixture."""

    def __init__(self, root, env):
        self.root, self.env = root, env
        self.fixture = os.path.join(root, "fixture")
        os.mkdir(self.fixture)
        fixture.make(self.fixture)
        self.count = 0

    def folder(self, with_sources):
        self.count += 1
        where = os.path.join(self.root, "block%d" % self.count)
        shutil.copytree(self.fixture, where, symlinks=True)
        os.makedirs(os.path.join(where, "build"))
        for preset in ("main", "release"):
            os.symlink(self.env["build"], os.path.join(where, "build", preset))
        os.mkdir(os.path.join(where, "home"))
        if with_sources:
            for part in ("engine", "gateway"):
                shutil.copytree(os.path.join(self.env["source"], part), os.path.join(where, part))
        return where

    def environment(self, where):
        bin_dir = os.path.join(where, ".bin")
        os.mkdir(bin_dir)
        os.symlink(self.env["python"], os.path.join(bin_dir, "python3"))
        if self.env.get("cli"):
            os.symlink(self.env["cli"], os.path.join(bin_dir, "keltrix"))
        env = dict(os.environ)
        home = os.path.join(where, "home")
        env.update(HOME=home, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                   PYTHONPATH=self.env["python_dir"], PYTHONDONTWRITEBYTECODE="1",
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        return env


def run(block, scratch):
    """Runs one block; returns the failure's words, or None."""
    where = scratch.folder(with_sources=block.group in ("octave", "cpp"))
    env = scratch.environment(where)
    if block.group == "bash":
        path = os.path.join(where, "block.sh")
        open(path, "w").write(block.text)
        steps = [["bash", "-e", "-o", "pipefail", path]]
    elif block.group == "python":
        path = os.path.join(where, "block.py")
        open(path, "w").write(fixture.PYTHON_PRELUDE + block.text)
        steps = [[scratch.env["python"], path]]
    elif block.group == "octave":
        if not scratch.env.get("octave"):
            return "no octave-cli to run it"
        open(os.path.join(where, "block.m"), "w").write(block.text)
        octave = [scratch.env["octave"], "--no-gui", "--norc", "--quiet", "--eval"]
        steps = [octave + ["addpath('%s'); %s source('block.m');" % (scratch.env["octave_dir"], fixture.OCTAVE_PRELUDE)]]
    else:
        includes = [line for line in block.text.split("\n") if line.startswith("#include")]
        body = [line for line in block.text.split("\n") if not line.startswith("#include")]
        source = "\n".join(["#include <cmath>", "#include <vector>", "#include <keltrix/phase_unwrap.h>"] + includes +
                           ["int main() {", CPP_PRELUDE] + ["  " + line for line in body] + ["}"]) + "\n"
        open(os.path.join(where, "block.cpp"), "w").write(source)
        steps = [[scratch.env["cxx"], "-std=c++20", "-ffp-contract=off", "-I" + os.path.join(where, "engine", "include"),
                  "block.cpp", scratch.env["engine_library"], "-pthread", "-o", "block"], ["./block"]]
    for step in steps:
        done = subprocess.run(step, cwd=where, env=env, capture_output=True, text=True, timeout=900)
        if done.returncode != 0:
            return "%s exited with %d\n--- the block ---\n%s--- its output ---\n%s%s" % (
                " ".join(step[:2]), done.returncode, block.text, done.stdout, done.stderr)
    module = [os.path.join(d, "keltrix.mex") for d, _, files in os.walk(where) if "keltrix.mex" in files
              and not d.startswith(os.path.join(where, "build"))]
    if block.group == "octave" and module:
        check = OCTAVE_MODULE_CHECK.format(tests=scratch.env["octave_tests"])
        done = subprocess.run([scratch.env["octave"], "--no-gui", "--norc", "--quiet", "--eval",
                               "addpath('%s'); %s" % (os.path.dirname(module[0]), check)],
                              cwd=where, env=env, capture_output=True, text=True, timeout=300)
        if "gives the engine's bits" not in done.stdout:
            return "the module it built (%s) fails the check:\n%s%s" % (module[0], done.stdout, done.stderr)
        print("%s: the module it built, %s, gives the engine's bits" % (block, os.path.relpath(module[0], where)))
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--language", choices=sorted(set(GROUPS.values())))
    args = parser.parse_args()
    blocks = blocks_of(args.readme)

    if args.check:
        unknown = [b for b in blocks if b.not_run is None and b.group is None and b.language not in WORDS]
        for b in blocks:
            state = ("not run: " + b.not_run) if b.not_run else ("words" if b.language in WORDS else b.group)
            print("%s: %s" % (b, state))
        for b in unknown:
            print("%s: neither a language that is run (%s) nor marked <!-- not run: REASON -->" %
                  (b, ", ".join(sorted(GROUPS))))
        print("%d blocks, %d not run, %d of unknown language" %
              (len(blocks), sum(1 for b in blocks if b.not_run), len(unknown)))
        return 1 if unknown else 0

    env = {key: os.environ.get("KELTRIX_" + key.upper(), "") for key in
           ("build", "source", "python", "python_dir", "cli", "octave", "octave_dir", "octave_tests", "cxx",
            "engine_library")}
    env["python"] = env["python"] or sys.executable
    mine = [b for b in blocks if b.group == args.language]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="keltrix-readme-") as root:
        scratch = Scratch(root, env)
        for block in mine:
            if block.not_run:
                print("%s: not run: %s" % (block, block.not_run))
                continue
            start = time.monotonic()
            failure = run(block, scratch)
            took = time.monotonic() - start
            if failure:
                failures += 1
                print("%s: FAILED after %.1f s: %s" % (block, took, failure))
            else:
                print("%s: ran in %.1f s" % (block, took))
    print("%d %s blocks, %d failed" % (len(mine), args.language, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
