"""The README's gallery, made again: examples/gallery.py writes its pictures
and table, and what the README's table says of each case still holds (which
unwrapper leaves fewer pixels off, and about how many)."""

import json
import os
import re
import subprocess
import sys

import pytest

SOURCE = os.environ.get("KELTRIX_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(SOURCE, "README.md")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def gallery(tmp_path_factory):
    out = tmp_path_factory.mktemp("gallery")
    subprocess.run([sys.executable, os.path.join(SOURCE, "examples", "gallery.py"), str(out),
                    "--lsq", os.environ["KELTRIX_LSQ"], "--repeats", "1"], check=True)
    with open(out / "gallery.json") as f:
        return out, json.load(f)


def readme_gallery():
    text = open(README, encoding="utf-8").read()
    return text.split("\n## Gallery\n", 1)[1].split("\n## ", 1)[0]


def readme_rows():
    """{case title: (keltrix's pixels off, least squares')} of the README's table."""
    rows = {}
    for line in readme_gallery().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 7 and re.match(r"^[\d,]+ \(", cells[3]):
            count = lambda cell: int(cell.split(" ")[0].replace(",", ""))
            rows[cells[0]] = (count(cells[3]), count(cells[5]))
    return rows


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == PNG_SIGNATURE, path
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def test_every_case_has_its_picture_and_row(gallery):
    out, rows = gallery
    table = (out / "gallery.md").read_text()
    assert len(rows) == 4
    for row in rows:
        width, height = png_size(out / (row["name"] + ".png"))
        assert 900 <= width <= 1100 and 300 <= height <= 1100, (row["name"], width, height)
        assert os.path.getsize(out / (row["name"] + ".png")) < 400_000, row["name"]
        assert f"| {row['title']} |" in table


def test_the_readme_shows_every_case(gallery):
    _, rows = gallery
    shown = readme_gallery()
    listed = readme_rows()
    for row in rows:
        assert f"docs/gallery/{row['name']}.png" in shown, row["name"]
        assert os.path.exists(os.path.join(SOURCE, "docs", "gallery", row["name"] + ".png")), row["name"]
        assert row["title"] in listed, row["title"]


def test_the_readme_says_which_leaves_fewer_off(gallery):
    _, rows = gallery
    listed = readme_rows()
    for row in rows:
        readme_keltrix, readme_lsq = listed[row["title"]]
        keltrix, lsq = row["keltrix"]["off"], row["least squares"]["off"]
        assert (keltrix < lsq) == (readme_keltrix < readme_lsq), (row["title"], keltrix, lsq)
        # The counts may move by a few pixels where NumPy's functions round
        # their last bit otherwise; the README's stay representative.
        for said, now in ((readme_keltrix, keltrix), (readme_lsq, lsq)):
            assert abs(now - said) <= max(0.1 * said, 50), (row["title"], said, now)


def test_where_it_fails_it_fails_clearly(gallery):
    _, rows = gallery
    failing = [r for r in rows if r["name"] == "aliased"][0]
    assert failing["keltrix"]["off"] > 0.05 * failing["valid"]
