"""Input beyond one turn: a map with steps of more than 3*pi between
neighbours is unwrapped folded into [-pi, pi], with one warning; a map
without them is unwrapped as it is, without a word."""

import math
import warnings

import numpy as np
import pytest

import keltrix

TURN = np.float32(2 * np.pi)


def folded(a):
    """The engine's fold: the IEEE remainder by the single 2*pi, in double,
    rounded once."""
    f = np.vectorize(lambda v: math.remainder(float(v), float(TURN)) if math.isfinite(v) else v)
    return f(np.asarray(a, dtype=np.float32)).astype(np.float32)


def ramp(rows=5, cols=5):
    r, c = np.mgrid[0:rows, 0:cols]
    return folded((0.9 * r + 0.6 * c).astype(np.float32))


def bits(a):
    return np.ascontiguousarray(np.ma.getdata(a)).view(np.uint32)


def quietly(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [w for w in caught if issubclass(w.category, keltrix.FoldedInputWarning)]


def with_turns(a, rng, most=2):
    return (a + rng.integers(-most, most + 1, a.shape) * TURN).astype(np.float32)


rng = np.random.default_rng(8)
CENTRE_OFF = {k: ramp() for k in (2, 3)}
for k in CENTRE_OFF:
    CENTRE_OFF[k][2, 2] += k * TURN


@pytest.mark.parametrize("name, phase, expect_fold", [
    ("wrapped", ramp(40, 30), False),
    ("beyond pi, steps within 3 pi", ramp(40, 30) + np.float32(20.0), False),
    ("centre two turns off", CENTRE_OFF[2], True),
    ("centre three turns off", CENTRE_OFF[3], True),
    ("random whole turns", with_turns(ramp(60, 50), rng), True),
    ("a volume", with_turns(np.dstack([ramp(20, 20)] * 4), rng), True),
])
def test_a_map_is_folded_only_for_steps_beyond_three_pi(name, phase, expect_fold):
    result, told = quietly(lambda: keltrix.unwrap(phase, seed=1))
    assert len(told) == (1 if expect_fold else 0), name
    if expect_fold:
        want, again = quietly(lambda: keltrix.unwrap(folded(phase), seed=1))
        assert not again
        assert np.array_equal(bits(result), bits(want)), name
        assert "steps of more than 3*pi" in str(told[0].message)
        assert told[0].filename == __file__  # the caller's line
    else:
        # Unchanged: the engine's own result for the input as it is.
        plain = keltrix.unwrap(phase, seed=1)
        assert np.array_equal(bits(result), bits(plain))


def test_the_centre_comes_back_on_the_ramp():
    for k in (2, 3):
        result, _ = quietly(lambda: keltrix.unwrap(CENTRE_OFF[k], seed=1))
        r, c = np.mgrid[0:5, 0:5]
        turns = np.rint((result - (0.9 * r + 0.6 * c)) / TURN)
        assert np.all(turns == turns[0, 0]), k


def test_masked_steps_do_not_fold():
    phase = ramp(30, 30)
    phase[10, 10] += 3 * TURN
    mask = np.zeros(phase.shape, bool)
    mask[10, 10] = True
    result, told = quietly(lambda: keltrix.unwrap(phase, mask=mask, seed=1))
    assert not told
    assert np.isnan(result[10, 10])


def test_a_stack_folds_item_by_item_and_warns_once():
    items = [ramp(30, 20), with_turns(ramp(30, 20), rng), ramp(30, 20) + np.float32(12.0), CENTRE_OFF[2]]
    shapes_like = [np.pad(i, ((0, 30 - i.shape[0]), (0, 20 - i.shape[1]))) for i in items]
    stack = np.stack(shapes_like)
    result, told = quietly(lambda: keltrix.unwrap_stack(stack, axis=0, seed=1))
    assert len(told) == 1
    assert "2 of the 4 maps" in str(told[0].message)
    for i, item in enumerate(shapes_like):
        want, _ = quietly(lambda: keltrix.unwrap(item, seed=1))
        assert np.array_equal(bits(result[i]), bits(want)), i
