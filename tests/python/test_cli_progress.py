"""The program's progress line, seen through a pseudo-terminal: shown on
standard error when it is a terminal (at once here, with
KELTRIX_PROGRESS_DELAY_MS=0), rewritten in place, erased at the end, ended
by a signal; never on standard output, never when standard error is
redirected or with --quiet, and never changing a bit of the output."""

import os
import pty
import select
import signal
import subprocess
import time

import numpy as np
import pytest

from test_keltrix import same_bits
from test_stack import noisy_stack

CLI = os.environ.get("KELTRIX_CLI")
pytestmark = pytest.mark.skipif(not CLI, reason="no command-line program built")

AT_ONCE = dict(os.environ, KELTRIX_PROGRESS_DELAY_MS="0")


def noisy_map(rows, cols, seed=1):
    rng = np.random.default_rng(seed)
    surface = np.add.outer(np.arange(rows) * 0.05, np.arange(cols) * 0.03) + rng.normal(0, 0.3, (rows, cols))
    return (np.remainder(surface, 2 * np.pi) - np.pi).astype(np.float32)


def read_all(fd, until=None):
    """What the terminal shows, until the program closes it (or `until`
    appears in it)."""
    got = b""
    while until is None or until not in got:
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the program has gone and taken the terminal with it
            break
        if not chunk:
            break
        got += chunk
    return got


def on_terminal(args, stdout_file=None, env=AT_ONCE, cwd=None):
    """Runs the program with a pseudo-terminal as standard error (and as
    standard output unless `stdout_file`): its exit status and the bytes the
    terminal got."""
    controller, terminal = pty.openpty()
    out = open(stdout_file, "wb") if stdout_file else terminal
    proc = subprocess.Popen([CLI, *map(str, args)], stdin=terminal, stdout=out, stderr=terminal, env=env, cwd=cwd)
    os.close(terminal)
    if stdout_file:
        out.close()
    got = read_all(controller)
    status = proc.wait(timeout=120)
    os.close(controller)
    return status, got


def screen(raw):
    """The lines the terminal ends up showing: each carriage return goes back
    to the start of the line and overwrites it."""
    lines = []
    for line in raw.decode().replace("\r\n", "\n").split("\n"):
        shown = ""
        for part in line.split("\r"):
            shown = part + shown[len(part):]
        lines.append(shown.rstrip(" "))
    return [line for line in lines if line]


def test_one_map_shows_the_engines_progress_and_erases_it(tmp_path):
    np.save(tmp_path / "in.npy", noisy_map(600, 500))
    status, raw = on_terminal(["in.npy", "out.npy", "--threads", "1"], cwd=tmp_path)
    assert status == 0
    assert b"\rkeltrix: in.npy: " in raw and b"\x1b" not in raw
    assert b"joining pairs, " in raw or b"preparing pixels and pairs" in raw
    # Erased before the summary: the screen holds the summary alone.
    assert len(screen(raw)) == 1 and screen(raw)[0].startswith("keltrix: in.npy -> out.npy: 600x500 in ")

    subprocess.run([CLI, "in.npy", "plain.npy", "--threads", "1", "--quiet"], cwd=tmp_path, check=True)
    assert same_bits(np.load(tmp_path / "out.npy"), np.load(tmp_path / "plain.npy"))


def test_standard_output_gets_the_summary_alone(tmp_path):
    np.save(tmp_path / "in.npy", noisy_map(300, 200))
    status, raw = on_terminal(["in.npy", "out.npy"], stdout_file=tmp_path / "summary.txt", cwd=tmp_path)
    assert status == 0
    summary = (tmp_path / "summary.txt").read_bytes()
    assert summary.startswith(b"keltrix: in.npy -> out.npy: 300x200 in ") and summary.count(b"\n") == 1
    assert b"\r" not in summary
    assert b"keltrix: in.npy: " in raw and screen(raw) == []


def test_a_stack_counts_its_maps(tmp_path):
    np.save(tmp_path / "in.npy", noisy_stack(40, 96, 96))
    status, raw = on_terminal(["in.npy", "out.npy", "--stack-axis", "0", "--items-at-once", "1", "--threads", "1"],
                              cwd=tmp_path)
    assert status == 0
    assert b" of 40 maps done (" in raw
    assert len(screen(raw)) == 1 and "40 maps of 96x96" in screen(raw)[0]


def test_a_folder_counts_its_files_and_its_summaries_stay_whole(tmp_path):
    (tmp_path / "in").mkdir()
    for i in range(6):
        np.save(tmp_path / "in" / f"m{i}.npy", noisy_map(120, 90, seed=i))
    status, raw = on_terminal(["in", "out", "--items-at-once", "2", "--threads", "2"], cwd=tmp_path)
    assert status == 0
    assert b" of 6 files done (" in raw
    lines = screen(raw)
    assert len(lines) == 7 and all(line.startswith("keltrix: in") for line in lines), lines
    assert lines[-1].startswith("keltrix: in -> out: 6 of 6 files unwrapped"), lines[-1]


@pytest.mark.parametrize("how", ["--quiet", "stderr redirected"])
def test_nothing_is_shown_quiet_or_redirected(tmp_path, how):
    np.save(tmp_path / "in.npy", noisy_map(300, 200))
    if how == "--quiet":
        status, raw = on_terminal(["in.npy", "out.npy", "--quiet"], cwd=tmp_path)
        assert status == 0 and raw == b""
    else:
        done = subprocess.run([CLI, "in.npy", "out.npy"], cwd=tmp_path, env=AT_ONCE, capture_output=True)
        assert done.returncode == 0 and done.stderr == b""
        assert done.stdout.count(b"\n") == 1 and b"\r" not in done.stdout


def test_without_the_test_setting_short_work_shows_nothing(tmp_path):
    np.save(tmp_path / "in.npy", noisy_map(100, 100))
    env = {k: v for k, v in os.environ.items() if k != "KELTRIX_PROGRESS_DELAY_MS"}
    status, raw = on_terminal(["in.npy", "out.npy"], stdout_file=tmp_path / "summary.txt", env=env, cwd=tmp_path)
    assert status == 0 and raw == b""


def test_a_signal_ends_the_line(tmp_path):
    np.save(tmp_path / "in.npy", noisy_map(3000, 3000))
    controller, terminal = pty.openpty()
    proc = subprocess.Popen([CLI, "in.npy", "out.npy", "--threads", "1"], stdin=terminal, stdout=terminal,
                            stderr=terminal, env=AT_ONCE, cwd=tmp_path)
    os.close(terminal)
    raw = read_all(controller, until=b"keltrix: in.npy: ")
    time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    raw += read_all(controller)
    assert proc.wait(timeout=60) == -signal.SIGINT
    os.close(controller)
    assert raw.rstrip(b" ").endswith(b"\n") or raw.endswith(b"\r\n"), raw[-200:]
    assert not (tmp_path / "out.npy").exists()
