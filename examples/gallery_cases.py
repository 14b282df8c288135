"""The gallery's maps, each with the truth it was made from, built from real
data that Debian ships in python-matplotlib-data (a USGS elevation model of
the Jacksboro fault, the topography and bathymetry of a coast, an MRI slice
of a head) with the noise models of bench/quality_cases.py.

A case is a dict: name, title, source (the package's file), what (a sentence
on how it was made), phase (float32, wrapped, NaN where invalid), truth
(float64, the phase before wrapping and noise) and extra (arrays a picture
may show).
"""

import os
import sys
import zlib

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import quality_cases as real  # noqa: E402  (the readers of the real data and the noise models)

PACKAGE = "python-matplotlib-data"


def generator(name):
    return np.random.default_rng([zlib.crc32(name.encode()), 1])


def coast():
    """An interferogram of a coast's topography, the sea masked."""
    rng = generator("coast")
    h = real.coast()
    land = h >= 0
    truth = 2 * np.pi * np.maximum(h, 0.0) / 600.0
    gamma = np.clip(0.78 + 0.18 * real.smooth_field(rng, h.shape, 24), 0.05, 0.98)
    phase, _ = real.interferogram(rng, truth, gamma, 4, 1)
    phase[~land] = np.nan
    return dict(name="coast", title="InSAR over a coast, the sea masked", source="topobathy.npz",
                what="topographic phase of the coast's land (600 m a turn), a 4-look interferogram "
                     "of coherence 0.78 +- 0.18 varying smoothly, the sea masked",
                phase=phase.astype(np.float32), truth=truth, extra={})


def mri():
    """An MRI slice's magnitude under a smooth field, masked by a threshold."""
    rng = generator("mri")
    m = real.mri_magnitude()
    truth = real.mri_phase(rng, m.shape)
    sigma = np.percentile(m, 99) / 25.0
    # Where the field turns fast within a pixel the signal cancels itself.
    gy, gx = np.gradient(truth)
    m = m * np.abs(np.sinc(gx / (2 * np.pi)) * np.sinc(gy / (2 * np.pi)))
    z = m * np.exp(1j * truth) + sigma * real.circular(rng, m.shape)
    magnitude = np.abs(z)
    phase = np.angle(z)
    phase[magnitude < 3 * sigma] = np.nan
    return dict(name="mri", title="MRI phase of a head, masked by its magnitude", source="s1045.ima.gz",
                what="the slice's magnitude under a smooth field (a quadratic and four bumps of 20 to "
                     "60 rad), complex noise of 1/25 of the brightest tissue, the pixels of a noisy "
                     "magnitude below 3 times the noise masked",
                phase=phase.astype(np.float32), truth=truth, extra={"magnitude": magnitude})


def relief():
    """An interferogram of hilly relief, every pixel valid."""
    rng = generator("relief")
    h, slope = real.jacksboro()
    truth = 2 * np.pi * (h - h.mean()) / 120.0
    gamma = np.clip(0.97 * np.exp(-(slope / 35.0) ** 2), 0.05, 0.98)
    phase, _ = real.interferogram(rng, truth, gamma, 4, 1)
    return dict(name="relief", title="InSAR over hills, no mask", source="jacksboro_fault_dem.npz",
                what="topographic phase of the elevation model (120 m a turn), a 4-look interferogram "
                     "whose coherence falls on steep slopes, no pixel masked",
                phase=phase.astype(np.float32), truth=truth, extra={})


def aliased():
    """The same hills at four times the fringes: steps beyond half a turn."""
    h, _ = real.jacksboro()
    truth = 2 * np.pi * (h - h.mean()) / 30.0
    phase = np.angle(np.exp(1j * truth))
    steep = np.zeros(truth.shape, bool)
    down = np.abs(np.diff(truth, axis=0)) > np.pi
    across = np.abs(np.diff(truth, axis=1)) > np.pi
    steep[:-1] |= down
    steep[1:] |= down
    steep[:, :-1] |= across
    steep[:, 1:] |= across
    return dict(name="aliased", title="Where it fails: the hills at four times the fringes",
                source="jacksboro_fault_dem.npz",
                what="the same relief at 30 m a turn, without noise: on the steepest slopes the "
                     "ground climbs more than half a turn from one pixel to the next",
                phase=phase.astype(np.float32), truth=truth, extra={"steep": steep})


CASES = {"coast": coast, "mri": mri, "relief": relief, "aliased": aliased}
