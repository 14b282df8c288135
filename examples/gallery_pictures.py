"""The gallery's pictures: for one case, the wrapped input, keltrix's and
least squares' results and the truth, and each result's pixels off the truth
by whole turns. Drawn with matplotlib (Debian: python3-matplotlib) into a PNG
of about 1000 pixels' width, of a palette that keeps it to some hundred KB."""

import io

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402  (matplotlib's own dependency)
from matplotlib.colors import BoundaryNorm, ListedColormap  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402

WIDTH_INCHES, DPI = 10.5, 100
INVALID = "#8c8c8c"
# Turns off the truth: -2 or fewer, -1, right, +1, +2 or more.
TURN_COLOURS = ["#08306b", "#4292c6", "#f2f2f2", "#ef3b2c", "#67000d"]
TURNS = ListedColormap(TURN_COLOURS)
TURNS.set_bad(INVALID)
TURN_NORM = BoundaryNorm([-2.5, -1.5, -0.5, 0.5, 1.5, 2.5], TURNS.N)
STEEP = "#ff00ff"


def palette():
    """The colours the pictures use: the fixed ones exactly, greys for the
    lettering, and steps of the two colour maps."""
    colours = [matplotlib.colors.to_rgb(c) for c in TURN_COLOURS + [INVALID, STEEP]]
    colours += [(g, g, g) for g in np.linspace(0, 1, 9)]
    for name, steps in (("viridis", 96), ("twilight", 64)):
        colours += [matplotlib.colormaps[name](x)[:3] for x in np.linspace(0, 1, steps)]
    flat = [int(round(255 * v)) for c in colours for v in c]
    image = Image.new("P", (1, 1))
    image.putpalette(flat + [0] * (768 - len(flat)))
    return image


def with_invalid(name):
    colours = matplotlib.colormaps[name].copy()
    colours.set_bad(INVALID)
    return colours


def shrunk_turns(turns, factor):
    """Every block of factor x factor pixels as its turn farthest from 0,
    so that a pixel off still shows at the picture's size."""
    if factor <= 1:
        return turns
    rows, cols = (-(-n // factor) * factor for n in turns.shape)
    padded = np.full((rows, cols), np.nan)
    padded[:turns.shape[0], :turns.shape[1]] = turns
    blocks = padded.reshape(rows // factor, factor, cols // factor, factor).swapaxes(1, 2)
    blocks = blocks.reshape(rows // factor, cols // factor, -1)
    valid = np.isfinite(blocks)
    far = np.where(valid, np.abs(blocks), -1.0).argmax(axis=2)
    picked = np.take_along_axis(blocks, far[..., None], axis=2)[..., 0]
    return np.where(valid.any(axis=2), picked, np.nan)


def off_title(who, off, valid, seconds):
    return f"{who}: {off:,} off ({100.0 * off / valid:.2g} %), {seconds * 1000:.0f} ms"


def draw(case, results, path):
    """results: {"keltrix": ..., "least squares": ...}, each with `shown`
    (the result with each region's most common turn taken out), `turns`
    (whole turns off that turn, NaN where invalid), `off` and `seconds`."""
    phase, truth = case["phase"], case["truth"]
    valid = np.isfinite(phase)
    rows, cols = phase.shape
    panel_px = WIDTH_INCHES * DPI / 3
    factor = max(1, int(np.ceil(cols / panel_px)))
    height = 2 * (WIDTH_INCHES / 3) * rows / cols + 1.2
    fig = plt.figure(figsize=(WIDTH_INCHES, height), dpi=DPI, layout="constrained")
    grid = fig.add_gridspec(3, 3, height_ratios=[1, 1, 0.06])
    axes = np.array([[fig.add_subplot(grid[r, c]) for c in range(3)] for r in range(2)])
    key = fig.add_subplot(grid[2, :])
    key.axis("off")
    low, high = np.percentile(truth[valid], [1, 99])
    values = with_invalid("viridis")
    masked_truth = np.where(valid, truth, np.nan)

    def panel(ax, image, title, interpolation="antialiased", **style):
        ax.imshow(image, interpolation=interpolation, **style)
        ax.set_title(title, fontsize=9)
        ax.set_xticks([])
        ax.set_yticks([])

    panel(axes[0, 0], phase, "wrapped input" + ("" if valid.all() else " (grey: masked)"),
          cmap=with_invalid("twilight"), interpolation="nearest",
          vmin=-np.pi, vmax=np.pi)
    panel(axes[1, 0], masked_truth, "truth", cmap=values, vmin=low, vmax=high)
    if "steep" in case["extra"]:
        steep = np.where(case["extra"]["steep"], 1.0, np.nan)
        axes[1, 0].imshow(shrunk_turns(steep, factor), cmap=ListedColormap([STEEP]),
                          interpolation="nearest", extent=(-0.5, cols - 0.5, rows - 0.5, -0.5))
        axes[1, 0].set_title("truth; magenta: a step beyond half a turn", fontsize=9)
    for column, (who, result) in enumerate(results.items(), start=1):
        panel(axes[0, column], result["shown"], who, cmap=values, vmin=low, vmax=high)
        axes[1, column].imshow(shrunk_turns(result["turns"], factor), cmap=TURNS, norm=TURN_NORM,
                               interpolation="nearest", extent=(-0.5, cols - 0.5, rows - 0.5, -0.5))
        axes[1, column].set_xticks([])
        axes[1, column].set_yticks([])
        axes[1, column].set_title(off_title(who, result["off"], int(valid.sum()), result["seconds"]),
                                  fontsize=9)
    legend = [Patch(color=c, label=t) for c, t in
              zip(TURN_COLOURS, ["2+ turns low", "1 turn low", "right", "1 turn high", "2+ turns high"])]
    if not valid.all():
        legend.append(Patch(color=INVALID, label="masked"))
    key.legend(handles=legend, loc="center", ncol=len(legend), fontsize=8, frameon=False)
    fig.suptitle(f"{case['title']} ({rows} × {cols}, {case['source']})", fontsize=11)
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=DPI)
    plt.close(fig)
    picture = Image.open(buffer).convert("RGB").quantize(palette=palette(), dither=Image.Dither.NONE)
    picture.save(path, optimize=True)
