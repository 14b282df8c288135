#!/usr/bin/env python3
"""Maps with a known truth for choosing how a quality map guides the order.

Built from real data that Debian ships (python-matplotlib-data): a USGS
elevation model of the Jacksboro fault, the topography and bathymetry of a
coast, and an MRI slice of a head.

  python3 bench/quality_cases.py OUT_DIR [--seeds N] [--kinds K1[:N1],K2,...]

(a kind's own N seeds where given, else --seeds, of every kind by default).

Writes, per case NAME (a kind and a seed), column-major little-endian files:
NAME.phase (float32, wrapped, NaN where invalid), NAME.quality (float32,
larger = more reliable), NAME.truth (float64, the phase before wrapping and
noise) and NAME.region (int32: 0 where a pixel is not scored, else the
connected scored region it belongs to; the outermost rows and columns are
never scored), and one line "NAME KIND ROWS COLS"
per case in OUT_DIR/cases.txt.

Kinds; maps of 1024 x 1024 (dem), 728 x 960 (coast) and 512 x 512 (mri). The
noise is set so that without a quality map the kinds range from almost no
pixel off to a third of them or more (L = 1):
  dem-slope-L{1,4,16}  topographic phase of the elevation model (120 m per
                       turn, about 7 turns over the map), an L-look
                       interferogram whose coherence falls on steep slopes
                       (0.97 exp(-(slope / 35 deg)^2)); the quality is the
                       coherence estimated from the same L looks, or for
                       L = 1 (whose own estimate is 1 everywhere) over a
                       5 x 5 window with the known phase taken out
  dem-field-L{1,4,16}  the same with the coherence from a smooth random field
                       (0.78 + 0.18 z, z of unit deviation, 24 pixels wide)
  dem-dense-L{4,16}    as dem-slope at 30 m per turn (about 28 turns), aliased
                       on the steepest slopes
  dem-field-L1-boxcar3 dem-field-L1 through a 3 x 3 boxcar filter (the phase
                       of the window's mean), the coherence of the window
  coast-masked-L4      topography of a coast (600 m per turn), the coherence
                       of dem-field on land, the sea masked (NaN phase and
                       quality)
  coast-sea-L4         the same with the sea left in as pure noise
                       (coherence 0): only the land is scored
  coast-sea-L4-boxcar3 the same through a 3 x 3 boxcar filter (the phase of
                       the window's mean), with the coherence of the window:
                       the filter smooths the sea's noise, so its roughness
                       says less and the coherence more
  mri-snr{2,3}         a smooth field (a quadratic and four bumps of 20 to 60
                       radians) under the MRI slice's magnitude, with complex
                       Gaussian noise (the median tissue magnitude over the
                       noise's deviation is 2 or 3), the magnitude falling
                       where the field changes fast within a pixel (times the
                       sinc of the steps); the quality is the noisy
                       magnitude (up to about 5e4); the tissue whose true
                       magnitude is at least 1.5 times the noise's deviation
                       is scored
  mri-snr3-bright      mri-snr3 with 50 pixels of the tissue ten times as
                       bright in the quality (vessels, artefacts), so that the
                       largest quality is far from the typical one
  mri-snr{2,3}-masked  the same with the pixels whose noisy magnitude is
                       below 1.5 times the noise's deviation masked, as a
                       user's threshold would
"""

import argparse
import gzip
import os
import zlib

import numpy as np
from scipy import ndimage

DATA = "/usr/share/matplotlib/mpl-data/sample_data"
KINDS = [
    "dem-slope-L1", "dem-slope-L4", "dem-slope-L16",
    "dem-field-L1", "dem-field-L4", "dem-field-L16",
    "dem-dense-L4", "dem-dense-L16", "dem-field-L1-boxcar3",
    "coast-masked-L4", "coast-sea-L4", "coast-sea-L4-boxcar3",
    "mri-snr2", "mri-snr3", "mri-snr3-bright", "mri-snr2-masked", "mri-snr3-masked",
]


def circular(rng, shape):
    """Unit-variance circular complex Gaussian samples."""
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)) / np.sqrt(2.0)


def interferogram(rng, phi, gamma, looks, window, filtered=False):
    """An L-look interferogram of phase phi and coherence gamma, and the
    coherence a user estimates from it: from the same looks, or over a window
    of the interferogram with the known phase taken out (as processors take
    out the elevation model's phase first) when window > 1. Filtered, the
    phase is the window's mean of the interferogram (a boxcar filter)."""
    prod = np.zeros(phi.shape, np.complex128)
    p1 = np.zeros(phi.shape)
    p2 = np.zeros(phi.shape)
    rest = np.sqrt(1.0 - gamma * gamma)
    turn = np.exp(-1j * phi)
    for _ in range(looks):
        a = circular(rng, phi.shape)
        b = circular(rng, phi.shape)
        z1 = a
        z2 = (gamma * a + rest * b) * turn
        prod += z1 * np.conj(z2)
        p1 += np.abs(z1) ** 2
        p2 += np.abs(z2) ** 2
    box = lambda x: ndimage.uniform_filter(x, window, mode="reflect")
    if window > 1:
        flat = prod * turn
        num = np.abs(box(flat.real) + 1j * box(flat.imag))
        coherence = num / np.sqrt(box(p1) * box(p2))
    else:
        coherence = np.abs(prod) / np.sqrt(p1 * p2)
    if filtered:
        prod = box(prod.real) + 1j * box(prod.imag)
    return np.angle(prod), np.minimum(coherence, 1.0)


def smooth_field(rng, shape, width):
    z = ndimage.gaussian_filter(rng.standard_normal(shape), width, mode="wrap")
    return z / z.std()


def jacksboro():
    """Elevation (m) on a 1024 x 1024 grid, three times the model's
    resolution, and the terrain slope in degrees."""
    dem = np.load(os.path.join(DATA, "jacksboro_fault_dem.npz"))
    h = dem["elevation"].astype(np.float64)
    lat = np.deg2rad(36.6)
    dx = float(dem["dx"]) * 111320.0 * np.cos(lat)
    dy = float(dem["dy"]) * 110574.0
    gy, gx = np.gradient(h)
    slope = np.degrees(np.arctan(np.hypot(gx / dx, gy / dy)))
    h3 = ndimage.zoom(h, 3, order=3)
    s3 = ndimage.zoom(slope, 3, order=1)
    c0 = (h3.shape[1] - 1024) // 2
    return h3[:1024, c0:c0 + 1024], s3[:1024, c0:c0 + 1024]


def coast():
    """Elevation (m, negative at sea) eight times the model's resolution."""
    t = np.load(os.path.join(DATA, "topobathy.npz"))["topo"].astype(np.float64)
    return ndimage.zoom(t, 8, order=3)


def mri_magnitude():
    raw = gzip.open(os.path.join(DATA, "s1045.ima.gz")).read()
    m = np.frombuffer(raw, np.uint16).reshape(256, 256).astype(np.float64)
    return np.maximum(ndimage.zoom(m, 2, order=3), 0.0)


def mri_phase(rng, shape):
    """A background field: a random quadratic of up to about 30 radians
    across the image and four bumps of 20 to 60 radians, 10 to 30 pixels
    wide, as at interfaces of tissue and air."""
    y, x = np.mgrid[-1:1:shape[0] * 1j, -1:1:shape[1] * 1j]
    a = rng.uniform(-1, 1, 5)
    phi = 6.0 * (a[0] * x * x + a[1] * y * y + a[2] * x * y) + 8.0 * (a[3] * x + a[4] * y)
    for _ in range(4):
        cy, cx = rng.uniform(-0.6, 0.6, 2)
        width = rng.uniform(0.04, 0.12)
        amp = rng.choice([-1, 1]) * rng.uniform(20, 60)
        phi += amp * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * width * width))
    return phi


def label(scored):
    """Connected scored regions, the outermost rows and columns left out:
    border pixels are joined last, in the order of their draws, so a region
    joined only through them is a coin's throw for every rule."""
    inner = scored.copy()
    inner[[0, -1], :] = False
    inner[:, [0, -1]] = False
    regions, _ = ndimage.label(inner)
    return regions.astype(np.int32)


def make(kind, seed):
    rng = np.random.default_rng([zlib.crc32(kind.encode()), seed])
    if kind.startswith("dem-"):
        looks = int(kind.split("-L")[1].split("-")[0])
        h, slope = jacksboro()
        phi = 2 * np.pi * (h - h.mean()) / (30.0 if "-dense-" in kind else 120.0)
        if "-field-" not in kind:
            gamma = np.clip(0.97 * np.exp(-(slope / 35.0) ** 2), 0.05, 0.98)
        else:
            gamma = np.clip(0.78 + 0.18 * smooth_field(rng, phi.shape, 24), 0.05, 0.98)
        if kind.endswith("-boxcar3"):
            phase, quality = interferogram(rng, phi, gamma, looks, 3, True)
        else:
            phase, quality = interferogram(rng, phi, gamma, looks, 5 if looks == 1 else 1)
        scored = np.ones(phi.shape, bool)
    elif kind.startswith("coast-"):
        h = coast()
        land = h >= 0
        phi = 2 * np.pi * np.maximum(h, 0.0) / 600.0
        gamma = np.clip(0.78 + 0.18 * smooth_field(rng, phi.shape, 24), 0.05, 0.98)
        gamma[~land] = 0.0
        boxcar = kind.endswith("-boxcar3")
        phase, quality = interferogram(rng, phi, gamma, 4, 3 if boxcar else 1, boxcar)
        if "-masked-" in kind:
            phase[~land] = np.nan
            quality[~land] = np.nan
        scored = land
    else:
        snr = float(kind.split("snr")[1].split("-")[0])
        m = mri_magnitude()
        phi = mri_phase(rng, m.shape)
        median = np.median(m[m > 0])
        sigma = median / snr
        # Within a pixel the field turns the signal against itself: where
        # the phase changes fast the magnitude drops (sinc of the steps).
        gy, gx = np.gradient(phi)
        m = m * np.abs(np.sinc(gx / (2 * np.pi)) * np.sinc(gy / (2 * np.pi)))
        z = m * np.exp(1j * phi) + sigma * circular(rng, m.shape)
        phase, quality = np.angle(z), np.abs(z)
        if "-bright" in kind:
            # A few pixels of the tissue far brighter than the rest (vessels,
            # artefacts): the largest quality is theirs.
            tissue = np.flatnonzero(m > median)
            quality.flat[rng.choice(tissue, 50, replace=False)] *= 10.0
        scored = m >= 1.5 * sigma
        if kind.endswith("-masked"):
            keep = quality >= 1.5 * sigma
            phase[~keep] = np.nan
            scored &= keep
    scored &= np.isfinite(phase)
    return phase.astype(np.float32), quality.astype(np.float32), phi, label(scored)


def write(path, array, dtype):
    np.asarray(array, dtype).ravel(order="F").tofile(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--seeds", type=int, default=4)
    parser.add_argument("--kinds", default=",".join(KINDS))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    lines = []
    for item in args.kinds.split(","):
        kind, _, count = item.partition(":")
        for seed in range(1, int(count or args.seeds) + 1):
            name = f"{kind}-s{seed}"
            phase, quality, truth, regions = make(kind, seed)
            base = os.path.join(args.out, name)
            write(base + ".phase", phase, "<f4")
            write(base + ".quality", quality, "<f4")
            write(base + ".truth", truth, "<f8")
            write(base + ".region", regions, "<i4")
            lines.append(f"{name} {kind} {phase.shape[0]} {phase.shape[1]}\n")
    with open(os.path.join(args.out, "cases.txt"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
