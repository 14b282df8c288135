"""Tests of quality= in keltrix.unwrap and keltrix.unwrap_stack: the engine's
bits for the same map, any real dtype as astype(float32) converts it, masked
elements invalid, and the refusals in the engine's words."""

import os
import subprocess
import tempfile

import numpy as np
import pytest

import keltrix
from test_keltrix import REFERENCE, same_bits, with_holes


def engine_with_quality(phase, quality, state=1, periodic=(False, False, False)):
    """The engine's result through the reference tool, the quality map as
    float32 (the tool's refusal raises CalledProcessError)."""
    assert REFERENCE, "KELTRIX_REFERENCE is not set"
    phase = np.asarray(phase, dtype=np.float32)
    slices = phase.shape[2] if phase.ndim == 3 else 1
    with tempfile.TemporaryDirectory() as d:
        src, dst, q = (os.path.join(d, name) for name in ("in.f32", "out.f32", "q.f32"))
        phase.ravel(order="F").astype("<f4").tofile(src)
        np.asarray(quality, dtype=np.float32).ravel(order="F").astype("<f4").tofile(q)
        wrap = "".join("1" if w else "0" for w in periodic)
        subprocess.run([REFERENCE, str(state), "0", str(phase.shape[0]), str(phase.shape[1]), src, dst, str(slices),
                        wrap, q], check=True, capture_output=True)
        return np.fromfile(dst, dtype="<f4").reshape(phase.shape, order="F")


def noisy_surface(shape, seed=0, noise=1.1):
    """A smooth surface of a few turns under strong noise, wrapped, and a
    quality that is low where the noise is."""
    rng = np.random.default_rng(seed)
    grids = np.meshgrid(*(np.linspace(-1, 1, n) for n in shape), indexing="ij")
    surface = 9 * sum(g * g for g in grids)
    spread = noise * (grids[0] > 0.2)
    phase = np.angle(np.exp(1j * (surface + rng.normal(size=shape) * (0.2 + spread))))
    quality = 1 / (1 + spread) * rng.uniform(0.7, 1, size=shape)
    return phase.astype(np.float32), quality


@pytest.mark.parametrize("shape, periodic", [
    ((1, 1), (False, False)), ((1, 9), (False, False)), ((3, 3), (False, False)), ((40, 50), (False, False)),
    ((64, 70), (True, False)), ((33, 20), (True, True)), ((9, 8, 7), (False, False, False)),
    ((12, 10, 6), (True, False, True)),
])
def test_same_bits_as_the_engine(shape, periodic):
    phase, quality = noisy_surface(shape, seed=sum(shape))
    out = keltrix.unwrap(phase, quality=quality, seed=1, periodic=periodic)
    assert same_bits(out, engine_with_quality(phase, quality, periodic=periodic + (False,) * (3 - len(shape))))
    assert same_bits(keltrix.unwrap(phase, quality=quality, seed=1, periodic=periodic, threads=3), out)


def test_the_map_changes_the_order_and_one_that_says_nothing_does_not():
    phase, quality = noisy_surface((60, 80), seed=2)
    none = keltrix.unwrap(phase, seed=1)
    assert not same_bits(keltrix.unwrap(phase, quality=quality, seed=1), none)
    for says_nothing in (np.ones(phase.shape), np.full(phase.shape, 0.37), np.zeros(phase.shape, dtype=np.int8)):
        assert same_bits(keltrix.unwrap(phase, quality=says_nothing, seed=1), none)
    # Only ratios count: a power of two changes nothing.
    assert same_bits(keltrix.unwrap(phase, quality=quality * 1024, seed=1),
                     keltrix.unwrap(phase, quality=quality, seed=1))


def test_any_real_dtype_is_converted_as_astype_converts_it():
    phase, quality = noisy_surface((30, 40), seed=3)
    levels = np.round(quality * 200)
    big = np.asarray(quality, dtype=">f8")
    for given in (quality, big, levels.astype(np.int16), levels.astype(np.uint8), levels.astype(np.float16),
                  quality > 0.8, np.asfortranarray(quality), quality.T.copy().T, levels.tolist()):
        expected = engine_with_quality(phase, np.asarray(given).astype(np.float32))
        assert same_bits(keltrix.unwrap(phase, quality=given, seed=1), expected), np.asarray(given).dtype
    # A float64 value between two float32 values is rounded once, as astype rounds it.
    assert same_bits(keltrix.unwrap(phase, quality=quality, seed=1),
                     keltrix.unwrap(phase, quality=quality.astype(np.float32), seed=1))


def test_masked_quality_elements_are_invalid():
    phase, holes = with_holes()
    _, quality = noisy_surface(phase.shape, seed=4)
    masked = np.ma.MaskedArray(quality, mask=holes)
    out = keltrix.unwrap(phase, quality=masked, seed=1)
    assert not isinstance(out, np.ma.MaskedArray)
    assert same_bits(out, keltrix.unwrap(phase, mask=holes, quality=quality, seed=1))
    assert np.isnan(out[holes]).all() and np.isfinite(out[~holes]).all()
    # With a masked phase the result's mask holds both.
    speck = np.zeros(phase.shape, dtype=bool)
    speck[2, 3] = True
    both = keltrix.unwrap(np.ma.MaskedArray(phase, mask=speck), quality=masked, seed=1)
    assert np.array_equal(np.ma.getmaskarray(both), holes | speck)


def test_values_where_the_phase_is_invalid_are_never_used():
    phase, holes = with_holes()
    _, quality = noisy_surface(phase.shape, seed=5)
    expected = keltrix.unwrap(phase, mask=holes, quality=quality, seed=1)
    spoilt = quality.copy()
    spoilt[holes] = np.nan
    spoilt[holes & (np.arange(phase.size).reshape(phase.shape) % 2 == 0)] = -3
    assert same_bits(keltrix.unwrap(phase, mask=holes, quality=spoilt, seed=1), expected)
    with_nan = phase.copy()
    with_nan[holes] = np.nan
    assert same_bits(keltrix.unwrap(with_nan, quality=spoilt, seed=1), expected)


@pytest.mark.parametrize("value, words", [
    (np.nan, "NaN at row 4, column 7 (counting from 0)"),
    (-1.0, "-1 at row 4, column 7"),
    (np.inf, "Inf at row 4, column 7"),
    (-np.inf, "-Inf at row 4, column 7"),
])
def test_bad_values_where_the_phase_is_valid_are_refused(value, words):
    phase, quality = noisy_surface((20, 30), seed=6)
    quality[4, 7] = value
    quality[15, 20] = -5  # a later one is not the one named
    with pytest.raises(ValueError, match="quality map holds " + words.replace("(", r"\(").replace(")", r"\)")):
        keltrix.unwrap(phase, quality=quality, seed=1)
    with pytest.raises(subprocess.CalledProcessError):
        engine_with_quality(phase, quality)


@pytest.mark.parametrize("quality, error, words", [
    (np.ones((4, 5)), ValueError, r"quality has shape \(4, 5\), but phase has shape \(5, 4\)"),
    (np.ones((5, 4, 1)), ValueError, "quality has shape"),
    (np.ones((5, 4), dtype=np.complex64), TypeError, "numpy.abs"),
    (np.full((5, 4), "x"), TypeError, "real numeric"),
    (np.ones((5, 4), dtype="m8[s]"), TypeError, "real numeric"),
])
def test_argument_errors(quality, error, words):
    with pytest.raises(error, match=words):
        keltrix.unwrap(np.zeros((5, 4), dtype=np.float32), quality=quality)


def loop(stack, quality, axis=0, seed=1):
    """What unwrap_stack promises: unwrap on each item with its quality map."""
    results = []
    for i in range(stack.shape[axis]):
        one = quality if np.ndim(quality) == stack.ndim - 1 else np.take(quality, i, axis=axis)
        results.append(keltrix.unwrap(np.take(stack, i, axis=axis), quality=one, seed=seed))
    return np.stack(results, axis=axis)


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("at_once", [1, 3])
def test_stacks_per_item_and_shared(axis, at_once):
    phase, quality = noisy_surface((5, 30, 40), seed=7 + axis)
    stack, per_item = np.moveaxis(phase, 0, axis), np.moveaxis(quality, 0, axis)
    shared = np.take(per_item, 0, axis=axis)
    for q in (per_item, per_item.astype(np.float32), np.asfortranarray(per_item), (per_item * 100).astype(np.int32),
              shared, shared.astype(np.float32)):
        out = keltrix.unwrap_stack(stack, axis=axis, quality=q, items_at_once=at_once)
        assert same_bits(out, loop(stack, q, axis=axis)), (q.dtype, q.shape)


def test_stacks_of_volumes_and_masked_quality():
    phase, quality = noisy_surface((4, 9, 8, 7), seed=9)
    assert same_bits(keltrix.unwrap_stack(phase, axis=3, quality=quality), loop(phase, quality, axis=3))
    holes = np.random.default_rng(1).random(phase.shape) < 0.05
    out = keltrix.unwrap_stack(phase, quality=np.ma.MaskedArray(quality, mask=holes))
    assert same_bits(out, keltrix.unwrap_stack(phase, mask=holes, quality=quality))
    # A masked quality of one item's shape beside a mask of the stack's.
    one = np.ma.MaskedArray(quality[0], mask=holes[0])
    speck = np.zeros(phase.shape, dtype=bool)
    speck[2, 3, 3, 3] = True
    assert same_bits(keltrix.unwrap_stack(phase, mask=speck, quality=one),
                     keltrix.unwrap_stack(phase, mask=speck | holes[0], quality=quality[0]))
    masked = keltrix.unwrap_stack(np.ma.MaskedArray(phase, mask=speck), quality=one)
    assert np.array_equal(np.ma.getmaskarray(masked), speck | holes[0])


def test_a_bad_value_fails_its_item_and_names_it():
    phase, quality = noisy_surface((6, 20, 30), seed=10)
    quality[4, 3, 5] = -2
    with pytest.raises(ValueError, match="holds -2 at row 3, column 5") as raised:
        keltrix.unwrap_stack(phase, quality=quality, items_at_once=2)
    if hasattr(raised.value, "__notes__"):
        assert raised.value.__notes__ == ["(map 4 of the stack)"]


@pytest.mark.parametrize("quality, error, words", [
    (np.ones((4, 6)), ValueError, r"quality has shape \(4, 6\), but the stack has shape \(3, 4, 5\)"),
    (np.ones((3, 4, 6)), ValueError, "its maps"),
    (np.ones((4, 5), dtype=np.complex128), TypeError, "real"),
])
def test_stack_argument_errors(quality, error, words):
    with pytest.raises(error, match=words):
        keltrix.unwrap_stack(np.zeros((3, 4, 5), dtype=np.float32), quality=quality)


def test_docstrings_and_stubs():
    for function in (keltrix.unwrap, keltrix.unwrap_stack):
        assert "quality" in function.__doc__ and "astype" in function.__doc__
    assert "(r_a + r_b) * (qmax/q_a + qmax/q_b)" in keltrix.unwrap.__doc__
    with open(os.path.join(os.path.dirname(keltrix.__file__), "__init__.pyi")) as stub:
        stubs = [line for line in stub if line.startswith("def unwrap")]
    assert len(stubs) == 4 and all("quality: Optional[npt.ArrayLike]" in line for line in stubs)
