"""The inputs the README's code blocks name, made in a folder: small maps,
volumes and stacks in every format the examples use, written with NumPy,
GDAL's Python bindings, NiBabel and a MAT version 5 writer of its own. A
block that names a file not made here fails until it is added here.

  phase.npy, slice.npy, ring.npy       maps (64 x 48) of wrapped phase
  background.npy, brain.npy            masks of slice.npy's shape (True out of / in a disc)
  coherence.npy                        a quality map of phase.npy's shape
  map.f32                              a raw 480 x 640 map, row by row
  phase.tif                            a GeoTIFF with a coordinate system and nodata -9999
  filt_topophase.int, ifg.int          complex interferograms (CFloat32), .rsc beside
  stack.envi (stack.hdr)               an ENVI raster of 4 bands
  data.mat                             variables phi (a map) and amplitude
  phase.nii.gz, brain_mask.nii.gz      a NIfTI volume (RAS+) and its brain mask
  siemens_phase.nii.gz                 that volume as int16 Siemens phase, as dcm2niix writes it
                                       (12 bits, scl_slope 2 and scl_inter -4096)
  partly_unwrapped.npy                 a map with whole turns added here and there
  series.npy, rings.npy, maps.npy      stacks of 6 maps along axis 0
  frames.mat                           a MATLAB M x N x K stack of maps (variable frames)
  bold.nii.gz                          a NIfTI time series of 4 volumes
  scans/                               a folder of three map files

PYTHON_PRELUDE and OCTAVE_PRELUDE define the arrays the Python and Octave
blocks name (wrapped, ring, maps, series, brain, fmri; A and its mask good)."""

import os
import struct

import numpy as np

ROWS, COLS = 64, 48

PYTHON_PRELUDE = """\
import numpy as _np
wrapped = _np.load("phase.npy")
ring = _np.load("ring.npy")
maps = _np.load("maps.npy")
series = _np.moveaxis(_np.load("series.npy"), 0, 2)
brain = _np.load("brain.npy")
fmri = _np.load("fmri.npy")
"""

OCTAVE_PRELUDE = ("A = single(angle(exp(1i * (0.3 * (1:64)' + 0.2 * (1:48))))); "
                  "good = (((1:64)' - 32) .^ 2 + ((1:48) - 24) .^ 2) < 400;")


def wrapped_map(rows=ROWS, cols=COLS, seed=1):
    rng = np.random.default_rng(seed)
    surface = np.add.outer(np.arange(rows) * 0.4, np.arange(cols) * -0.25) + rng.normal(0, 0.2, (rows, cols))
    return (np.remainder(surface, 2 * np.pi) - np.pi).astype(np.float32)


def disc(rows=ROWS, cols=COLS):
    r, c = np.ogrid[:rows, :cols]
    return (r - rows / 2) ** 2 + (c - cols / 2) ** 2 < (min(rows, cols) / 2.5) ** 2


def stack(count, seed=2):
    return np.stack([wrapped_map(seed=seed + i) for i in range(count)])


def write_mat(path, variables):
    """A MAT version 5 file of single-precision arrays, uncompressed."""
    def element(kind, data):
        pad = (8 - len(data) % 8) % 8
        return struct.pack("<II", kind, len(data)) + data + b"\0" * pad

    out = bytearray(b"MATLAB 5.0 MAT-file, written by the README's test".ljust(116, b" "))
    out += b"\0" * 8 + struct.pack("<H", 0x0100) + b"IM"
    for name, array in variables.items():
        array = np.asarray(array, dtype="<f4")
        body = element(6, struct.pack("<II", 7, 0))  # mxSINGLE_CLASS
        body += element(5, struct.pack("<%di" % array.ndim, *array.shape))
        body += element(1, name.encode())
        body += element(7, array.tobytes(order="F"))
        out += struct.pack("<II", 14, len(body)) + body
    with open(path, "wb") as f:
        f.write(out)


def write_rsc(path, rows, cols):
    with open(path + ".rsc", "w") as f:
        f.write("WIDTH %d\nFILE_LENGTH %d\n" % (cols, rows))


def interferogram(path, seed):
    rng = np.random.default_rng(seed)
    z = ((1 + rng.random((ROWS, COLS)) * 9) * np.exp(1j * wrapped_map(seed=seed))).astype("<c8")
    z[10:13, 5:9] = 0
    z.tofile(path)
    write_rsc(path, ROWS, COLS)


def make(folder):
    from osgeo import gdal, osr
    import nibabel

    gdal.UseExceptions()
    here = lambda name: os.path.join(folder, name)
    phase = wrapped_map()
    for name, seed in (("phase.npy", 1), ("slice.npy", 3), ("ring.npy", 4)):
        np.save(here(name), wrapped_map(seed=seed))
    np.save(here("background.npy"), ~disc())
    np.save(here("brain.npy"), disc())
    np.save(here("coherence.npy"), np.random.default_rng(8).uniform(0.2, 1.0, (ROWS, COLS)))
    wrapped_map(480, 640, seed=5).astype("<f4").tofile(here("map.f32"))

    ds = gdal.GetDriverByName("GTiff").Create(here("phase.tif"), COLS, ROWS, 1, gdal.GDT_Float32,
                                              ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetSpatialRef(srs)
    ds.SetGeoTransform([500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0])
    band = ds.GetRasterBand(1)
    band.SetNoDataValue(-9999.0)
    with_nodata = phase.copy()
    with_nodata[3:6, 7:9] = -9999.0
    band.WriteArray(with_nodata)
    ds = None

    interferogram(here("filt_topophase.int"), 6)
    interferogram(here("ifg.int"), 7)
    ds = gdal.GetDriverByName("ENVI").Create(here("stack.envi"), COLS, ROWS, 4, gdal.GDT_Float32)
    for b in range(4):
        ds.GetRasterBand(b + 1).WriteArray(wrapped_map(seed=10 + b))
    ds = None

    write_mat(here("data.mat"), {"phi": phase, "amplitude": np.abs(phase)})
    volume = np.stack([wrapped_map(seed=20 + k) for k in range(8)], axis=2)
    affine = np.diag([2.0, 2.0, 3.0, 1.0])
    nibabel.save(nibabel.Nifti1Image(volume, affine), here("phase.nii.gz"))
    nibabel.save(nibabel.Nifti1Image(np.repeat(disc()[:, :, None], 8, 2).astype(np.uint8), affine),
                 here("brain_mask.nii.gz"))
    twelve = np.minimum(np.floor((volume.astype(np.float64) + np.pi) / (2 * np.pi) * 4096), 4095).astype(np.int16)
    siemens = nibabel.Nifti1Image(twelve, affine)
    siemens.header.set_data_dtype(np.int16)
    siemens.header.set_slope_inter(2, -4096)
    nibabel.save(siemens, here("siemens_phase.nii.gz"))
    turns = np.random.default_rng(8).integers(-2, 3, phase.shape) * (np.random.default_rng(9).random(phase.shape) < 0.1)
    np.save(here("partly_unwrapped.npy"), (phase + turns * np.float32(2 * np.pi)).astype(np.float32))
    np.save(here("series.npy"), stack(6))
    np.save(here("rings.npy"), stack(6, seed=30))
    np.save(here("maps.npy"), stack(6, seed=40))
    write_mat(here("frames.mat"), {"frames": np.moveaxis(stack(5, seed=50), 0, 2)})
    series4 = np.stack([volume + 0.1 * t for t in range(4)], axis=3)
    nibabel.save(nibabel.Nifti1Image(np.remainder(series4 + np.pi, 2 * np.pi) - np.pi, affine), here("bold.nii.gz"))
    np.save(here("fmri.npy"), np.remainder(series4[:16, :12, :4] + np.pi, 2 * np.pi) - np.pi)
    os.mkdir(here("scans"))
    for i in range(3):
        np.save(os.path.join(folder, "scans", "scan%d.npy" % i), wrapped_map(seed=60 + i))
