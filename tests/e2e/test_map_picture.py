"""The map's picture, end to end: records shaped like a geo server's default grid drawn by
map_picture_demo (the same rendering code as the map program), the SVG parsed as XML and rendered
to PNG by rsvg-convert, whose pixels must show each cell in its answer set's colour, and the HTML
page opened in headless Chromium without a network, whose DOM must hold one element per cell and
the legend table, and whose screenshot must show the colours.

With TAMSEVO_PICTURES=FOLDER in the environment, the pictures are also copied there.
"""

from __future__ import annotations

import html.parser
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

import tamsevo_e2e as e2e
from tamsevo_e2e import sandbox

SVG = "{http://www.w3.org/2000/svg}"
RUN_LIMIT = 180

# A geo server that tailors its answer to four /8s (scope 8) and gives every other client the
# same answer (scope 0): five answer sets over the default grid.
TAILORED = {10: "192.0.2.9", 50: "192.0.2.10", 100: "198.51.100.5", 200: "203.0.113.100"}
UNTAILORED = "192.0.2.1"
DEFAULT_OCTETS = range(0, 256, 10)
FAILED = (130, 130)
EMPTY = (140, 140)
NO_REPLY_COLOUR = (0x40, 0x40, 0x40)
NXDOMAIN_COLOUR = (0xB4, 0xB4, 0xB4)


def record(a: int, b: int) -> dict:
    tailored = a in TAILORED
    return {"subnet": f"{a}.{b}.0.0/16", "scope": 8 if tailored else 0, "rcode": "NOERROR",
            "answers": [TAILORED.get(a, UNTAILORED)], "ttl": 60, "attempts": 1, "ms": 2,
            "inferred": None, "error": None}


def lab_records() -> list[dict]:
    """Every default-grid subnet asked."""
    return [record(a, b) for a in DEFAULT_OCTETS for b in DEFAULT_OCTETS]


def pruned_records() -> list[dict]:
    """The same with each tailored /8 asked once (its a.0.0.0/16) and the rest of it inferred,
    one subnet that got no reply and one that got NXDOMAIN."""
    records = []
    for a in DEFAULT_OCTETS:
        for b in DEFAULT_OCTETS:
            r = record(a, b)
            if a in TAILORED and b > 0:
                r.update(inferred=f"{a}.0.0.0/16", attempts=0, ms=None)
            if (a, b) == FAILED:
                r.update(scope=None, rcode=None, answers=[], ttl=None, attempts=3, ms=None,
                         error="timed out <after> 3 attempts & gave up")
            if (a, b) == EMPTY:
                r.update(rcode="NXDOMAIN", answers=[], ttl=None)
            records.append(r)
    return records


def octet_records() -> list[dict]:
    """All 65,536 IPv4 /16s."""
    return [record(a, b) for a in range(256) for b in range(256)]


def ipv6_records() -> list[dict]:
    """The 256 /48s of 2001:db8::/40 (the grid 2001:db8::/40/48), answered by the /44 they lie
    in, with long IPv6 answers and one /44 inferred from its first /48."""
    records = []
    for i in range(256):
        r = {"subnet": f"2001:db8:{i:x}::/48" if i else "2001:db8::/48", "scope": 44,
             "rcode": "NOERROR", "answers": [f"2001:db8:ffff:ffff:ffff:ffff:ffff:{i // 16:x}",
                                             "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"],
             "ttl": 60, "attempts": 1, "ms": 2, "inferred": None, "error": None}
        if i // 16 == 3 and i % 16:
            r.update(inferred="2001:db8:30::/44", attempts=0, ms=None)
        records.append(r)
    return records


def strip_records() -> list[dict]:
    """The 512 /16s of 10.0.0.0/7 (the grid 10.0.0.0/7/16): one answer per /8, a few replies
    without addresses."""
    records = []
    for a in (10, 11):
        for b in range(256):
            r = record(a, b)
            r.update(answers=[TAILORED.get(a, UNTAILORED)])
            if b in (7, 77):
                r.update(rcode="SERVFAIL" if b == 7 else "REFUSED", answers=[], ttl=None)
            records.append(r)
    return records


def many_set_records() -> list[dict]:
    """The default grid with 130 answer sets, the larger ones first."""
    records = [record(a, b) for a in DEFAULT_OCTETS for b in DEFAULT_OCTETS]
    for i, r in enumerate(records):
        k = int((i / len(records)) ** 2 * 130)  # set k: fewer subnets as k grows
        r.update(answers=[f"198.51.100.{k}", f"203.0.113.{k}"])
    return records


def interrupted_records() -> list[dict]:
    """The default grid interrupted: its first 270 subnets, less two still on their way, and
    three that finished beyond them."""
    records = [record(a, b) for a in DEFAULT_OCTETS for b in DEFAULT_OCTETS]
    kept = [r for i, r in enumerate(records) if i < 270 and i not in (101, 205)]
    kept += [records[i] for i in (281, 290, 300)]
    kept[-1].update(rcode="NXDOMAIN", answers=[], ttl=None)
    kept[5].update(rcode="NOERROR", answers=[], ttl=None)
    return kept


def answer_key(r: dict) -> str:
    if r["answers"]:
        return " ".join(sorted(r["answers"]))
    return f"no addresses ({r['rcode']})" if r["rcode"] else "no reply"


def hex_colour(text: str) -> tuple[int, int, int]:
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def read_png(path: str) -> tuple[int, int, list[bytearray], int]:
    """A non-interlaced 8-bit RGB or RGBA PNG: width, height, its unfiltered rows and the bytes
    per pixel."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG")
    pos, idat = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if depth != 8 or colour_type not in (2, 6) or interlace != 0:
        raise ValueError(f"{path}: depth {depth}, colour type {colour_type}, interlace {interlace}")
    bpp = 4 if colour_type == 6 else 3
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    rows, previous, i = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        if kind == 1:
            for x in range(bpp, stride):
                line[x] = (line[x] + line[x - bpp]) & 0xFF
        elif kind == 2:
            line = bytearray((p + q) & 0xFF for p, q in zip(line, previous))
        elif kind == 3:
            for x in range(stride):
                left = line[x - bpp] if x >= bpp else 0
                line[x] = (line[x] + ((left + previous[x]) >> 1)) & 0xFF
        elif kind == 4:
            for x in range(stride):
                a = line[x - bpp] if x >= bpp else 0
                b = previous[x]
                c = previous[x - bpp] if x >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        previous = line
    return width, height, rows, bpp


class Picture:
    """The pixels of a PNG."""

    def __init__(self, path: str):
        self.width, self.height, self.rows, self.bpp = read_png(path)

    def at(self, x: int, y: int) -> tuple[int, int, int]:
        row = self.rows[y]
        return tuple(row[x * self.bpp:x * self.bpp + 3])

    def colours_in(self, x: int, y: int, width: int, height: int) -> set:
        return {self.at(i, j) for j in range(y, y + height) for i in range(x, x + width)}

    def histogram(self) -> dict:
        """How many pixels have each colour."""
        counts = {}
        for row in self.rows:
            for x in range(0, len(row), self.bpp):
                colour = tuple(row[x:x + 3])
                counts[colour] = counts.get(colour, 0) + 1
        return counts


class PageParser(html.parser.HTMLParser):
    """Collects the cells of the board (with their tooltips) and the legend table's rows from a
    page's DOM."""

    def __init__(self):
        super().__init__()
        self.cells = []  # [class, tooltip]
        self.rows = []  # [cell texts]
        self._in_cells = False
        self._depth = 0
        self._text = None
        self._in_legend = False
        self._cell_text = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "g" and attrs.get("id") == "cells":
            self._in_cells, self._depth = True, 0
        elif self._in_cells and tag == "g":
            self._depth += 1
        if self._in_cells and tag == "rect":
            self.cells.append([attrs.get("class"), None])
        if self._in_cells and tag == "title":
            self._text = ""
        if tag == "table" and attrs.get("id") == "legend":
            self._in_legend = True
        if self._in_legend and tag == "tr":
            self.rows.append([])
        if self._in_legend and tag in ("td", "th"):
            self._cell_text = ""

    def handle_endtag(self, tag):
        if self._in_cells and tag == "g":
            if self._depth == 0:
                self._in_cells = False
            self._depth -= 1
        if self._in_cells and tag == "title" and self._text is not None:
            self.cells[-1][1] = self._text
            self._text = None
        if self._in_legend and tag in ("td", "th") and self._cell_text is not None:
            self.rows[-1].append(self._cell_text.strip())
            self._cell_text = None
        if tag == "table":
            self._in_legend = False

    def handle_data(self, data):
        if self._text is not None:
            self._text += data
        if self._cell_text is not None:
            self._cell_text += data


class PictureChecks:
    """Checks of a drawn picture, for test cases that set self.folder (a scratch folder) and
    self.keep (a folder to copy the pictures into, or None)."""

    def tool(self, name: str) -> str:
        path = shutil.which(name)
        self.assertIsNotNone(path, f"{name} is missing: scripts/install-deps.sh installs it")
        return path

    def kept(self, *paths: str) -> None:
        if not self.keep:
            return
        os.makedirs(self.keep, exist_ok=True)
        for path in paths:
            shutil.copy(path, self.keep)


    def parse_svg(self, path: str) -> tuple[ET.Element, list[ET.Element], dict]:
        """The SVG's root, its board's cells and the fill colour of each cell class."""
        root = ET.parse(path).getroot()
        self.assertEqual(root.tag, SVG + "svg")
        boards = [g for g in root.iter(SVG + "g") if g.get("id") == "cells"]
        self.assertEqual(len(boards), 1)
        style = "".join(s.text or "" for s in root.iter(SVG + "style"))
        fills = {name: hex_colour(colour)
                 for name, colour in re.findall(r"\.(c\d+)\{fill:(#[0-9a-f]{6})\}", style)}
        return root, list(boards[0].iter(SVG + "rect")), fills

    def render(self, svg: str) -> Picture:
        png = svg[:-4] + ".png"
        proc = subprocess.run([self.tool("rsvg-convert"), "--format", "png", "--output", png, svg],
                              capture_output=True, text=True, timeout=RUN_LIMIT)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.kept(svg, png)
        return Picture(png)

    def chromium(self, page: str, *args: str) -> subprocess.CompletedProcess:
        """Headless Chromium in a network namespace of its own, so the page can reach nothing."""
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.folder)
        command = ["unshare", "-n", self.tool("chromium"), "--headless", "--no-sandbox",
                   "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                   "--hide-scrollbars", f"--user-data-dir={profile}", *args,
                   "file://" + page]
        proc = subprocess.run(command, capture_output=True, text=True, timeout=RUN_LIMIT,
                              env={**os.environ, "HOME": profile})
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        return proc

    def assertCellsShowTheirSets(self, records, cells, fills, picture: Picture) -> dict:
        """Each plain cell's middle pixel has its class's colour, one colour per answer set;
        gives the colour of each set."""
        colour_of_set = {}
        for r, cell in zip(records, cells):
            if r["inferred"]:
                continue
            x, y = int(cell.get("x")), int(cell.get("y"))
            side = int(cell.get("width"))
            colour = fills[cell.get("class")]
            self.assertEqual(picture.at(x + side // 2, y + side // 2), colour, r["subnet"])
            self.assertEqual(colour_of_set.setdefault(answer_key(r), colour), colour, r["subnet"])
        self.assertEqual(len(set(colour_of_set.values())), len(colour_of_set),
                         "two answer sets share a colour")
        return colour_of_set

class MapPictureTest(PictureChecks, unittest.TestCase):
    maxDiff = 4000

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tamsevo-picture-")
        cls.demo = e2e.lab_program("map_picture_demo")
        cls.keep = os.environ.get("TAMSEVO_PICTURES")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def draw(self, name: str, records: list[dict], grid: str | None,
             *extra: str) -> tuple[str, str]:
        """Writes the records and draws them as a run over the grid (as -g takes it, or None
        when unknown) would; gives the SVG's and the HTML page's paths."""
        base = os.path.join(self.folder, name)
        with open(base + ".jsonl", "w", encoding="utf-8") as f:
            for r in records:
                f.write(json.dumps(r) + "\n")
        args = [self.demo, "--records", base + ".jsonl", "--svg", base + ".svg", "--html",
                base + ".html", "--domain", "www.example.test", "--type", "A", "--resolver",
                "udp://127.0.0.1:5300", "--date", "2024-05-01 12:00:00"]
        if grid:
            args += ["--grid", grid]
        args += extra
        conf = sandbox.write_resolv_conf(self.folder)
        proc = subprocess.run(sandbox.command(args, conf), capture_output=True, text=True,
                              timeout=RUN_LIMIT)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return base + ".svg", base + ".html"

    def test_default_grid_svg_renders_the_five_colours(self):
        records = lab_records()
        svg, _ = self.draw("default-grid", records, "default")
        root, cells, fills = self.parse_svg(svg)
        self.assertEqual(len(cells), len(records))
        texts = ["".join(t.itertext()) for t in root.iter(SVG + "text")]
        self.assertIn("www.example.test \u00b7 A \u00b7 udp://127.0.0.1:5300 \u00b7 "
                      "2024-05-01 12:00:00", texts)
        for octet in ("0", "10", "250"):
            self.assertGreaterEqual(texts.count(octet), 2, f"axis label {octet}")
        legend = [g for g in root.iter(SVG + "g") if g.get("id") == "legend"][0]
        legend_texts = [t.text for t in legend.iter(SVG + "text")]
        self.assertEqual(legend_texts, ["572", UNTAILORED, "26", "192.0.2.9", "26", "192.0.2.10",
                                        "26", "198.51.100.5", "26", "203.0.113.100"])
        # Row a / 10, column b / 10 on the board.
        pitch = int(cells[1].get("x")) - int(cells[0].get("x"))
        for (a, b), cell in zip([(a, b) for a in DEFAULT_OCTETS for b in DEFAULT_OCTETS], cells):
            self.assertEqual(int(cell.get("x")) - int(cells[0].get("x")), b // 10 * pitch)
            self.assertEqual(int(cell.get("y")) - int(cells[0].get("y")), a // 10 * pitch)

        picture = self.render(svg)
        self.assertEqual((picture.width, picture.height),
                         (int(root.get("width")), int(root.get("height"))))
        colour_of_set = self.assertCellsShowTheirSets(records, cells, fills, picture)
        self.assertEqual(len(colour_of_set), 5)
        for colour in colour_of_set.values():
            self.assertNotIn(colour, (NO_REPLY_COLOUR, NXDOMAIN_COLOUR, (255, 255, 255)))

    def test_pruned_grid_hatches_inferred_cells_and_greys_failures(self):
        records = pruned_records()
        svg, _ = self.draw("pruned-grid", records, "default")
        root, cells, fills = self.parse_svg(svg)
        self.assertEqual(len(cells), len(records))
        picture = self.render(svg)
        colour_of_set = self.assertCellsShowTheirSets(records, cells, fills, picture)
        self.assertEqual(colour_of_set["no reply"], NO_REPLY_COLOUR)
        self.assertEqual(colour_of_set["no addresses (NXDOMAIN)"], NXDOMAIN_COLOUR)
        self.assertEqual(len(colour_of_set), 7)
        hatched = 0
        for r, cell in zip(records, cells):
            if not r["inferred"]:
                self.assertTrue(cell.get("class").startswith("c"), r["subnet"])
                continue
            hatched += 1
            self.assertTrue(cell.get("class").startswith("h"), r["subnet"])
            x, y, side = int(cell.get("x")), int(cell.get("y")), int(cell.get("width"))
            inside = picture.colours_in(x, y, side, side)
            own = colour_of_set[answer_key(r)]
            self.assertIn(own, inside, f"{r['subnet']}: its set's colour under the hatching")
            self.assertTrue(inside - {own}, f"{r['subnet']}: no stripes")
        self.assertEqual(hatched, 4 * 25)
        texts = ["".join(t.itertext()) for t in root.iter(SVG + "text")]
        self.assertIn("no reply", texts)
        self.assertIn("no addresses (NXDOMAIN)", texts)

    def test_every_slash16_on_the_256_board(self):
        records = octet_records()
        svg, _ = self.draw("all-slash16", records, "0.0.0.0/0/16")
        size = os.path.getsize(svg)
        print(f"\n65,536-cell SVG: {size} bytes", flush=True)
        root, cells, fills = self.parse_svg(svg)
        self.assertEqual(len(cells), len(records))
        x0, y0 = int(cells[0].get("x")), int(cells[0].get("y"))
        pitch = int(cells[1].get("x")) - x0
        for i, cell in enumerate(cells):
            self.assertEqual((int(cell.get("x")), int(cell.get("y"))),
                             (x0 + i % 256 * pitch, y0 + i // 256 * pitch))
        picture = self.render(svg)
        colour_of_set = self.assertCellsShowTheirSets(records, cells, fills, picture)
        self.assertEqual(len(colour_of_set), 5)

    def test_html_page_in_headless_chromium(self):
        for name, records in (("default-grid", lab_records()), ("pruned-grid", pruned_records())):
            with self.subTest(name):
                _, page = self.draw(name, records, "default")
                with open(page, encoding="utf-8") as f:
                    source = f.read()
                # Nothing outside the file: no script, style sheet, font or image by address.
                self.assertEqual(re.findall(r"https?://[^\"]*", source),
                                 ["http://www.w3.org/2000/svg"])
                for external in ("src=", "href=", "<script", "<link", "@import", "@font-face"):
                    self.assertNotIn(external, source)
                self.assertEqual(re.findall(r"url\((?!#)", source), [])

                parser = PageParser()
                parser.feed(self.chromium(page, "--dump-dom").stdout)
                self.assertEqual(len(parser.cells), len(records), "one element per cell")
                for r, (cls, tooltip) in zip(records, parser.cells):
                    self.assertEqual(cls[0], "h" if r["inferred"] else "c")
                    lines = tooltip.split("\n")
                    self.assertEqual(lines[0], r["subnet"])
                    self.assertEqual(lines[1], f"scope {r['scope']}" if r["scope"] is not None
                                     else "no scope")
                    self.assertIn(" ".join(r["answers"]) or "no addresses", lines)
                    if r["ms"] is not None:
                        self.assertIn(f"{r['ms']} ms", lines)
                    if r["error"]:
                        self.assertIn("error: " + r["error"], lines)

                counts = {}
                inferred = {}
                for r in records:
                    label = " ".join(r["answers"]) or (
                        f"no addresses ({r['rcode']})" if r["rcode"] else "no reply")
                    counts[label] = counts.get(label, 0) + 1
                    inferred[label] = inferred.get(label, 0) + bool(r["inferred"])
                order = sorted(counts, key=lambda k: -counts[k])  # stable: first seen first
                with_inferred = any(inferred.values())
                expected = [["colour", "addresses", "subnets"] + (["inferred"] if with_inferred
                                                                  else [])]
                for label in order:
                    expected.append(["", label, str(counts[label])] +
                                    ([str(inferred[label])] if with_inferred else []))
                self.assertEqual(parser.rows, expected)

                shot = os.path.join(self.folder, name + "-chromium.png")
                self.chromium(page, f"--screenshot={shot}", "--window-size=800,1150")
                self.kept(page, shot)
                picture = Picture(shot)
                _, cells, fills = self.parse_svg(page[:-5] + ".svg")
                # Each set's colour fills its cells on the screen: at least its plain cells'
                # area, less their one-pixel gaps.
                plain = {}
                for r, cell in zip(records, cells):
                    if not r["inferred"]:
                        colour = fills[cell.get("class")]
                        plain[colour] = plain.get(colour, 0) + 1
                self.assertEqual(len(plain), len(counts))
                side = int(cells[0].get("width"))
                histogram = picture.histogram()
                for colour, number in plain.items():
                    shown = sum(n for c, n in histogram.items()
                                if all(abs(p - q) <= 2 for p, q in zip(c, colour)))
                    self.assertGreaterEqual(shown, number * side * side, colour)

    def test_other_boards_fit_their_documents(self):
        """A board of /48s, a near-square board of two /8s of /16s, 130 answer sets and an
        interrupted run: each document as large as all it draws (its margins blank in the
        rendering), each cell in its set's colour, and each page whole in Chromium."""
        cases = (
            ("ipv6-48-grid", ipv6_records(), "2001:db8::/40/48", (),
             ["2001:db8::/48", "2001:db8:f0::/48", "+15"]),
            ("partial-slash16-grid", strip_records(), "10.0.0.0/7/16", (),
             ["10.0.0.0/16", "11.224.0.0/16", "no addresses (SERVFAIL)",
              "no addresses (REFUSED)"]),
            ("many-answer-sets", many_set_records(), "default", (),
             ["130 answer sets, most subnets first", "and 119 more sets (479 subnets)"]),
            ("interrupted", interrupted_records(), "default", ("--interrupted",),
             ["Interrupted: 271 of 676 subnets gathered, the other cells are empty",
              "no addresses (NOERROR: NODATA)", "no addresses (NXDOMAIN)"]),
        )
        for name, records, grid, extra, texts in cases:
            with self.subTest(name):
                svg, page = self.draw(name, records, grid, *extra)
                root, cells, fills = self.parse_svg(svg)
                self.assertEqual(len(cells), len(records))
                shown = ["".join(t.itertext()) for t in root.iter(SVG + "text")]
                for text in texts:
                    self.assertIn(text, shown)
                picture = self.render(svg)
                width, height = int(root.get("width")), int(root.get("height"))
                self.assertEqual((picture.width, picture.height), (width, height))
                # Nothing reaches the document's edges: text cut by them would.
                white = {(255, 255, 255)}
                self.assertEqual(picture.colours_in(width - 8, 0, 8, height), white, "right edge")
                self.assertEqual(picture.colours_in(0, height - 8, width, 8), white, "bottom edge")
                # Cells with a plain fill show it; the grouped sets share one patterned fill.
                plain = [(r, c) for r, c in zip(records, cells) if c.get("class") in fills]
                self.assertCellsShowTheirSets([r for r, _ in plain], [c for _, c in plain],
                                              fills, picture)

                parser = PageParser()
                parser.feed(self.chromium(page, "--dump-dom").stdout)
                self.assertEqual(len(parser.cells), len(records))
                for r, (_, tooltip) in zip(records, parser.cells):
                    self.assertIn(" ".join(r["answers"]) or "no addresses", tooltip.split("\n"))
                shot = os.path.join(self.folder, name + "-chromium.png")
                self.chromium(page, f"--screenshot={shot}", f"--window-size={width + 40},1400")
                self.kept(page, shot)


if __name__ == "__main__":
    e2e.main()
