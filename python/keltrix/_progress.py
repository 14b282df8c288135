"""Progress bars on standard error, through tqdm when it is installed
(silently none otherwise). By default a bar shows only on a terminal, and only
once the work has taken a couple of seconds."""

import sys

DELAY_SECONDS = 2.0

# The engine's stages as it reports them (UnwrapProgress), by number.
_STAGES = {1: "preparing", 2: "joining", 3: "writing"}
_JOINING = 2


def bar(progress, total, unit):
    """A tqdm bar for `progress` (True, False or None), or None when none is to show."""
    if progress is False or total == 0:
        return None
    if progress is None and not _on_a_terminal():
        return None  # without importing tqdm
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    if progress:
        made = tqdm(total=total, unit=unit, desc="keltrix", disable=False)
    else:
        # None: tqdm leaves it out where standard error is no terminal.
        made = tqdm(total=total, unit=unit, desc="keltrix", disable=None, delay=DELAY_SECONDS)
    if made.disable:
        made.close()
        return None
    return made


class Items:
    """Moves a bar by the count of items done."""

    def __init__(self, shown):
        self.bar = shown

    def __call__(self, done):
        if done > self.bar.n:
            self.bar.update(done - self.bar.n)

    def close(self, done=None):
        if done is not None:
            self(done)
        self.bar.close()


class Engine:
    """Moves a bar by the engine's report: its stage in the description, and
    the pairs joined against the pairs it joins."""

    def __init__(self, shown):
        self.bar = shown
        self.stage = 0

    def __call__(self, stage, joined, pairs):
        if stage != self.stage and stage in _STAGES:
            self.stage = stage
            self.bar.set_description_str(f"keltrix: {_STAGES[stage]}", refresh=False)
        if stage >= _JOINING:
            if self.bar.total != pairs:
                self.bar.total = pairs
            if joined > self.bar.n:
                self.bar.update(joined - self.bar.n)

    def close(self, finished):
        if finished:
            if self.bar.total:
                self.bar.update(self.bar.total - self.bar.n)
            self.bar.set_description_str("keltrix", refresh=False)
        self.bar.close()


def _on_a_terminal():
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False
