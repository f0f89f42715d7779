"""The map's picture, end to end: records shaped like a geo server's default grid drawn by
map_picture_demo (the same rendering code as the map program), the SVG parsed as XML and rendered
to PNG by rsvg-convert, whose pixels must show each cell in its answer set's colour, and the HTML
page opened in headless Chromium without a network, whose DOM must hold one element per cell and
the legend table, and whose screenshot must show the colours. Then the same for two resolvers
side by side with the board comparing them, scope claims tested and broken (crossed), refined
cells drawn as mosaics of their finer subnets, and two domains.

With TAMSEVO_PICTURES=FOLDER in the environment, the pictures are also copied there.
"""

from __future__ import annotations

import html.parser
import ipaddress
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


RESOLVERS = ("udp://127.0.0.1:5300", "https://127.0.0.2/dns-query")
DOMAIN = "www.example.test"
# Where the second resolver departs from the first: another answer for 100.b, no reply for two
# subnets, and no client-subnet option in its replies for 60.b.
OTHER_ANSWER = "198.51.100.77"
SILENT = ((130, 130), (130, 140))
NO_ECHO_ROW = 60


def full_record(domain: str, resolver: str, subnet: str, answers: list[str], scope: int,
                **fields) -> dict:
    """A record with every field the map program writes, echoed as asked."""
    r = {"domain": domain, "resolver": resolver, "type": "A", "subnet": subnet, "parent": None,
         "check": None, "agrees": None, "ecs": "echoed", "echo": f"{subnet}/{scope}",
         "scope": scope, "rcode": "NOERROR", "cname": [], "answers": answers, "ttl": 60,
         "attempts": 1, "ms": 2, "inferred": None, "error": None}
    r.update(fields)
    return r


def resolver_records(domain: str = DOMAIN, answer_of=None) -> list[dict]:
    """The default grid asked from both resolvers, in the order the run writes them."""
    records = []
    for a in DEFAULT_OCTETS:
        for b in DEFAULT_OCTETS:
            subnet = f"{a}.{b}.0.0/16"
            for i, resolver in enumerate(RESOLVERS):
                answers = [TAILORED.get(a, UNTAILORED)]
                if i == 1 and a == 100:
                    answers = [OTHER_ANSWER]
                if answer_of:
                    answers = answer_of(answers)
                r = full_record(domain, resolver, subnet, answers, 8 if a in TAILORED else 16)
                if i == 1 and (a, b) in SILENT:
                    r.update(ecs=None, echo=None, scope=None, rcode=None, answers=[], ttl=None,
                             attempts=3, ms=None, error="timed out")
                if i == 1 and a == NO_ECHO_ROW:
                    r.update(ecs="absent", echo=None, scope=None)
                records.append(r)
    return records


def comparison_class(pair: list[dict]) -> str:
    """The comparison board's class of a cell asked from both resolvers."""
    if any(r["rcode"] is None for r in pair):
        name = "fail"
    else:
        name = "same" if len({answer_key(r) for r in pair}) == 1 else "diff2"
    echoes = {(r["ecs"], r["echo"]) for r in pair if r["rcode"] and not r["inferred"]}
    return name + ("-echo" if len(echoes) > 1 else "")


# The tailored /8s claim scope 8 from a.0.0.0/16; the rest of each is inferred, but for the
# checks at a.120.0.0/16 and a.240.0.0/16. Two checks of 100/8 and one of 200/8 get another
# answer: those claims are broken.
DISAGREEING = ((100, 120), (100, 240), (200, 240))


def claim_records() -> list[dict]:
    records = []
    for a in DEFAULT_OCTETS:
        for b in DEFAULT_OCTETS:
            subnet = f"{a}.{b}.0.0/16"
            r = full_record(DOMAIN, RESOLVERS[0], subnet, [TAILORED.get(a, UNTAILORED)],
                            8 if a in TAILORED else 16)
            if a in TAILORED and b > 0:
                r.update(inferred=f"{a}.0.0.0/16", attempts=0, ms=None, ecs=None, echo=None)
                if b in (120, 240):
                    agrees = (a, b) not in DISAGREEING
                    r.update(inferred=None, attempts=1, ms=3, check=f"{a}.0.0.0/16",
                             agrees=agrees, ecs="echoed", echo=f"{subnet}/8")
                    if not agrees:
                        r.update(answers=["198.51.100.99"])
            records.append(r)
    return records


def split(subnet: str, bits: int) -> list[str]:
    network = ipaddress.ip_network(subnet)
    return [str(n) for n in network.subnets(prefixlen_diff=bits)]


# The refined cells: 10.0.0.0/16 into /20s (one /20 refined again into /24s), 20.0.0.0/16 into
# 4,096 /28s (10 of each 16 one set, the other 6 another), 30.0.0.0/16 into its two /17s.
MOSAIC_SETS = ("192.0.2.9", "192.0.2.10", "198.51.100.5", "203.0.113.100")


def mosaic_records() -> list[dict]:
    records = []
    for a in DEFAULT_OCTETS:
        for b in DEFAULT_OCTETS:
            subnet = f"{a}.{b}.0.0/16"
            records.append(full_record(DOMAIN, RESOLVERS[0], subnet, [UNTAILORED],
                                       20 if a in (10, 20, 30) and b == 0 else 16))
            if subnet == "10.0.0.0/16":
                for i, child in enumerate(split(subnet, 4)):
                    records.append(full_record(DOMAIN, RESOLVERS[0], child,
                                               [MOSAIC_SETS[0 if i % 3 else 1]], 20,
                                               parent=subnet))
                    if child == "10.0.16.0/20":
                        for j, grandchild in enumerate(split(child, 4)):
                            records.append(full_record(DOMAIN, RESOLVERS[0], grandchild,
                                                       [MOSAIC_SETS[2 + j % 2]], 24,
                                                       parent=child))
            if subnet == "20.0.0.0/16":
                for i, child in enumerate(split(subnet, 12)):
                    answer = MOSAIC_SETS[0] if i % 16 < 10 else MOSAIC_SETS[2]
                    records.append(full_record(DOMAIN, RESOLVERS[0], child, [answer], 28,
                                               parent=subnet))
            if subnet == "30.0.0.0/16":
                for i, child in enumerate(split(subnet, 1)):
                    records.append(full_record(DOMAIN, RESOLVERS[0], child,
                                               [MOSAIC_SETS[3 if i else 0]], 17, parent=subnet))
    return records


def stripe_for(colour: tuple[int, int, int]) -> tuple[int, int, int]:
    """The mark the picture draws over a colour: black on light ones, white on dark ones."""
    r, g, b = colour
    return (0, 0, 0) if 299 * r + 587 * g + 114 * b > 150000 else (255, 255, 255)


def distance(one: tuple[int, int, int], other: tuple[int, int, int]) -> int:
    return sum(abs(p - q) for p, q in zip(one, other))


def wide_records(bits: int) -> list[dict]:
    """Every /bits of 10.0.0.0/8 (2^(bits - 8) subnets): one answer almost everywhere, another
    over the first 4096 subnets, and a third on every 4099th subnet, as in the lab's map."""
    records = []
    for i, subnet in enumerate(ipaddress.ip_network("10.0.0.0/8").subnets(new_prefix=bits)):
        answer = "192.0.2.1" if i % 4099 else "198.51.100.3"
        if i < 4096:
            answer = "192.0.2.10"
        records.append({"subnet": str(subnet), "scope": bits, "rcode": "NOERROR",
                        "answers": [answer], "ttl": 60, "attempts": 1, "ms": 2,
                        "inferred": None, "error": None})
    return records


def hilbert_index(side: int, x: int, y: int) -> int:
    """The distance along the Hilbert curve through a side x side square (from the top left to
    the top right) of the point at column x, row y."""
    d = 0
    s = side // 2
    while s > 0:
        rx = 1 if x & s else 0
        ry = 1 if y & s else 0
        d += s * s * ((3 * rx) ^ ry)
        if ry == 0:
            if rx == 1:
                x, y = side - 1 - x, side - 1 - y
            x, y = y, x
        s //= 2
    return d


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


class BoardsParser(html.parser.HTMLParser):
    """Collects from a page's DOM every board's cells ([class, tooltip] by board id), the rows
    of every table (by its id, else its class), the SVG elements and the headings drawn."""

    def __init__(self):
        super().__init__()
        self.boards = {}
        self.tables = {}
        self.svgs = 0
        self.texts = []
        self._board = None
        self._depth = 0
        self._title = None
        self._table = None
        self._cell = None
        self._text = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "svg":
            self.svgs += 1
        if tag == "g" and (attrs.get("id") or "").startswith("cells"):
            self._board, self._depth = attrs["id"], 0
            self.boards[self._board] = []
        elif self._board and tag == "g":
            self._depth += 1
        if self._board and tag == "rect":
            self.boards[self._board].append([attrs.get("class"), None])
        if self._board and tag == "title":
            self._title = ""
        if tag == "text":
            self._text = ""
        if tag == "table":
            self._table = attrs.get("id") or attrs.get("class")
            self.tables[self._table] = []
        if self._table and tag == "tr":
            self.tables[self._table].append([])
        if self._table and tag in ("td", "th"):
            self._cell = ""

    def handle_endtag(self, tag):
        if self._board and tag == "g":
            if self._depth == 0:
                self._board = None
            self._depth -= 1
        if self._board and tag == "title" and self._title is not None:
            self.boards[self._board][-1][1] = self._title
            self._title = None
        if tag == "text" and self._text is not None:
            self.texts.append(self._text)
            self._text = None
        if self._table and tag in ("td", "th") and self._cell is not None:
            self.tables[self._table][-1].append(self._cell.strip())
            self._cell = None
        if tag == "table":
            self._table = None

    def handle_data(self, data):
        for name in ("_title", "_cell", "_text"):
            if getattr(self, name) is not None:
                setattr(self, name, getattr(self, name) + data)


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

    def parse_boards(self, path: str) -> tuple[ET.Element, dict, dict]:
        """The SVG's root, the cells of each board by id in document order, and the fill
        colour of each plain class."""
        root = ET.parse(path).getroot()
        self.assertEqual(root.tag, SVG + "svg")
        boards = {g.get("id"): list(g.iter(SVG + "rect")) for g in root.iter(SVG + "g")
                  if (g.get("id") or "").startswith("cells")}
        style = "".join(s.text or "" for s in root.iter(SVG + "style"))
        fills = {name: hex_colour(colour)
                 for name, colour in re.findall(r"\.([a-z0-9]+)\{fill:(#[0-9a-f]{6})\}", style)}
        return root, boards, fills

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
        svg, page = self.draw("all-slash16", records, "0.0.0.0/0/16")
        size = os.path.getsize(svg)
        print(f"\n65,536-cell SVG: {size} bytes", flush=True)
        root, blocks, fills = self.parse_svg(svg)
        # The cells touch, so the file joins neighbouring cells of one class into blocks: each
        # /16 must lie in exactly one block, at row a, column b, and the blocks cover the board.
        self.assertLess(len(blocks), len(records) // 100)
        x0 = min(int(b.get("x")) for b in blocks)
        y0 = min(int(b.get("y")) for b in blocks)
        pitch = (max(int(b.get("x")) + int(b.get("width")) for b in blocks) - x0) // 256
        class_at = {}
        for block in blocks:
            x, y = int(block.get("x")) - x0, int(block.get("y")) - y0
            width, height = int(block.get("width")), int(block.get("height"))
            self.assertEqual((x % pitch, y % pitch, width % pitch, height % pitch), (0, 0, 0, 0))
            for row in range(y // pitch, (y + height) // pitch):
                for column in range(x // pitch, (x + width) // pitch):
                    self.assertNotIn((row, column), class_at)
                    class_at[(row, column)] = block.get("class")
        self.assertEqual(set(class_at), {(a, b) for a in range(256) for b in range(256)})
        cells = [{"x": x0 + b * pitch, "y": y0 + a * pitch, "width": pitch,
                  "class": class_at[(a, b)]} for a in range(256) for b in range(256)]
        picture = self.render(svg)
        colour_of_set = self.assertCellsShowTheirSets(records, cells, fills, picture)
        self.assertEqual(len(colour_of_set), 5)

        # The page draws the 65,536 cells on a canvas, 3 px each; the pointer names a cell's /16
        # from its row and column.
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertLess(len(text), 5 * 1024 * 1024)
        self.assertNotIn('<g id="cells', text)
        points = [(0, 0), (255, 255), (17, 200), (128, 3)]
        tips = self.pointed_tips(page, text, "".join(f"hover({3 * b + 1},{3 * a + 1});"
                                                     for a, b in points))
        self.assertEqual(len(tips), len(points))
        for tip, (a, b) in zip(tips, points):
            lines = tip.split("\n")
            self.assertEqual(lines[0], f"{a}.{b}.0.0/16", tip)
            self.assertEqual(lines[3], records[a * 256 + b]["answers"][0], tip)

    def pointed_tips(self, page: str, text: str, actions: str) -> list[str]:
        """The tooltips of the page's first canvas board after each hover(column, row) of the
        script actions, at the pixel (column, row) of the canvas; point(type, column, row,
        extra) sends other events. The page's own handlers run on the events the script sends,
        and the tooltips are read from the page's DOM."""
        probe = page[:-5] + "-probe.html"
        script = """<script>
const canvas=document.getElementById("cells-1-1"),box=canvas.getBoundingClientRect();
const tips=[];
function point(type,column,row,extra){const e=new (type==="wheel"?WheelEvent:MouseEvent)(type,
  Object.assign({clientX:box.left+canvas.clientLeft+column+0.5,
  clientY:box.top+canvas.clientTop+row+0.5,bubbles:true,
  cancelable:true},extra||{}));canvas.dispatchEvent(e);}
function hover(column,row){point("mousemove",column,row);
  tips.push(document.getElementById("tip").textContent);}
""" + actions + """
const out=document.createElement("pre");out.id="probe";out.textContent=JSON.stringify(tips);
document.body.appendChild(out);
</script></body>"""
        with open(probe, "w", encoding="utf-8") as f:
            f.write(text.replace("</body>", script))
        dom = self.chromium(probe, "--dump-dom", "--window-size=900,700").stdout
        found = re.search(r'<pre id="probe">(.*?)</pre>', dom, re.S)
        self.assertIsNotNone(found, dom[-2000:])
        return json.loads(html.unescape(found.group(1)))

    def test_a_board_past_the_canvas_threshold_draws_and_names_its_cells(self):
        # 2^17 /25s: the page draws the board on a canvas from its encoded cells, the SVG joins
        # them into blocks; both stay small. Row by row and along the Hilbert curve (two
        # 256 x 256 squares side by side).
        records = wide_records(25)
        for layout in ("rows", "hilbert"):
            with self.subTest(layout=layout):
                self.check_canvas_page(records, layout)

    def check_canvas_page(self, records: list[dict], layout: str) -> None:
        name = "canvas-" + layout
        svg, page = self.draw(name, records, "10.0.0.0/8/25", "--layout", layout)
        for path in (svg, page):
            print(f"\n131,072-cell {layout} {path[-4:]}: {os.path.getsize(path)} bytes",
                  flush=True)
            self.assertLess(os.path.getsize(path), 5 * 1024 * 1024)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn('<g id="cells', text)
        self.assertIn('<canvas class="board" id="cells-1-1" width="512" height="256"', text)
        self.render(svg)

        # The screenshot shows the board in the colours of the legend's sets, in proportion.
        shot = os.path.join(self.folder, name + "-chromium.png")
        self.chromium(page, f"--screenshot={shot}", "--window-size=900,700")
        self.kept(page, shot)
        counts = Picture(shot).histogram()
        legend = dict(re.findall(r'<span class="swatch" style="background:(#[0-9a-f]{6})">'
                                 r'</span></td><td class="addresses">([^<]+)</td>', text))
        colour_of = {answer: hex_colour(colour) for colour, answer in legend.items()}
        self.assertEqual(set(colour_of), {"192.0.2.1", "192.0.2.10", "198.51.100.3"})
        # 512 x 256 cells of one pixel each, 4096 of them in the second colour.
        self.assertGreater(counts.get(colour_of["192.0.2.1"], 0), 100_000)
        self.assertGreater(counts.get(colour_of["192.0.2.10"], 0), 3_000)
        self.assertGreater(counts.get(colour_of["198.51.100.3"], 0), 0)

        # Pointing at cells, before and after a zoom about the pointer, names the cell under it.
        tips = self.pointed_tips(page, text, "hover(3,2);hover(511,255);hover(300,17);"
                                 "hover(100,200);point('wheel',100,200,{deltaY:-100});"
                                 "point('wheel',100,200,{deltaY:-100});hover(100,200);"
                                 "hover(101,200);")

        def index_at(column: int, row: int) -> int:
            if layout == "rows":
                return row * 512 + column
            return column // 256 * 256 * 256 + hilbert_index(256, column % 256, row)

        def expected(column: int, row: int) -> tuple[str, str]:
            r = records[index_at(column, row)]
            return r["subnet"], r["answers"][0]
        # At 1 px a cell; zoomed twice by 1.25 about (100, 200), the pixel there still shows
        # that cell, and the next pixel right lies in it or its neighbour.
        self.assertEqual(len(tips), 6)
        for tip, at in zip(tips, [(3, 2), (511, 255), (300, 17), (100, 200), (100, 200)]):
            lines = tip.split("\n")
            self.assertEqual((lines[0], lines[3]), expected(*at), tip)
            self.assertEqual(lines[1], "scope 25", tip)
        self.assertIn(tips[5].split("\n")[0], {expected(100, 200)[0], expected(101, 200)[0]})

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

    def centre(self, cell: ET.Element) -> tuple[int, int]:
        return (int(cell.get("x")) + int(cell.get("width")) // 2,
                int(cell.get("y")) + int(cell.get("height")) // 2)

    def test_two_resolvers_side_by_side_and_compared(self):
        records = resolver_records()
        svg, page = self.draw("two-resolvers", records, "default", "--resolvers",
                              ",".join(RESOLVERS))
        root, boards, fills = self.parse_boards(svg)
        self.assertEqual(list(boards), ["cells-1-1", "cells-1-2", "cells-1-compare"])
        texts = ["".join(t.itertext()) for t in root.iter(SVG + "text")]
        for text in ("www.example.test \u00b7 A \u00b7 2 resolvers \u00b7 2024-05-01 12:00:00",
                     f"[1] {RESOLVERS[0]}", f"[2] {RESOLVERS[1]}", "comparison of the resolvers",
                     "[1] and [2]: 674 subnets compared, 648 agree, 26 differ, 2 without a reply"):
            self.assertIn(text, texts)
        picture = self.render(svg)
        self.assertEqual((picture.width, picture.height),
                         (int(root.get("width")), int(root.get("height"))))
        # Each resolver's board shows its own records, one colour per set across both boards.
        colours = {}
        for index, resolver in enumerate(RESOLVERS):
            own = [r for r in records if r["resolver"] == resolver]
            cells = boards[f"cells-1-{index + 1}"]
            self.assertEqual(len(cells), len(own))
            for key, colour in self.assertCellsShowTheirSets(own, cells, fills,
                                                             picture).items():
                self.assertEqual(colours.setdefault(key, colour), colour, key)
        self.assertEqual(colours["no reply"], NO_REPLY_COLOUR)
        # The comparison board: a cell per subnet in its class's colour, dotted where the
        # echoes differ; the boards lie side by side, row for row.
        pairs = [records[i:i + 2] for i in range(0, len(records), 2)]
        compared = boards["cells-1-compare"]
        self.assertEqual(len(compared), len(pairs))
        classes = {}
        for pair, cell, first in zip(pairs, compared, boards["cells-1-1"]):
            expected = comparison_class(pair)
            self.assertEqual(cell.get("class"), expected, pair[0]["subnet"])
            self.assertEqual(cell.get("y"), first.get("y"))
            self.assertGreater(int(cell.get("x")), int(first.get("x")))
            classes[expected] = classes.get(expected, 0) + 1
            x, y = int(cell.get("x")), int(cell.get("y"))
            side = int(cell.get("width"))
            inside = picture.colours_in(x, y, side, side)
            if expected.endswith("-echo"):
                # Dots, smoothed at their edges, over the class's colour.
                base = fills[expected.removesuffix("-echo")]
                dot = stripe_for(base)
                self.assertIn(base, inside, pair[0]["subnet"])
                self.assertTrue(any(distance(c, dot) < distance(c, base) for c in inside),
                                pair[0]["subnet"])
            else:
                self.assertEqual(inside, {fills[expected]}, pair[0]["subnet"])
        self.assertEqual(classes, {"same": 622, "same-echo": 26, "diff2": 26, "fail": 2})
        self.assertEqual(len({fills["same"], fills["diff2"], fills["fail"]}), 3)

        parser = BoardsParser()
        parser.feed(self.chromium(page, "--dump-dom").stdout)
        self.assertEqual(list(parser.boards), list(boards))
        for name, cells in boards.items():
            self.assertEqual([c for c, _ in parser.boards[name]], [c.get("class") for c in cells])
        for pair, (_, tooltip) in zip(pairs, parser.boards["cells-1-compare"]):
            lines = tooltip.split("\n")
            self.assertEqual(lines[0], pair[0]["subnet"])
            self.assertTrue(lines[-2].startswith("[1] " + answer_key(pair[0])), lines)
            self.assertTrue(lines[-1].startswith("[2] " + answer_key(pair[1])), lines)
        legend = parser.tables["legend"]
        self.assertEqual(legend[0], ["colour", "addresses", "subnets", "[1]", "[2]"])
        self.assertIn(["", "198.51.100.5", "26", "26", "0"], legend)
        self.assertIn(["", OTHER_ANSWER, "26", "0", "26"], legend)
        self.assertEqual(parser.tables["pairs"][1:],
                         [[f"[1] {RESOLVERS[0]} and [2] {RESOLVERS[1]}", "674", "648", "26",
                           "2"]])
        shot = os.path.join(self.folder, "two-resolvers-chromium.png")
        self.chromium(page, f"--screenshot={shot}", f"--window-size={root.get('width')},1100")
        self.kept(page, shot)
        histogram = Picture(shot).histogram()
        for name in ("same", "diff2"):
            self.assertGreater(histogram.get(fills[name], 0), 0, name)

    def test_broken_scope_claims_are_crossed(self):
        records = claim_records()
        svg, page = self.draw("scope-claims", records, "default")
        root, boards, fills = self.parse_boards(svg)
        cells = boards["cells"]
        self.assertEqual(len(cells), len(records))
        picture = self.render(svg)
        broken = {f"{a}.0.0.0/16" for a, _ in DISAGREEING}
        for r, cell in zip(records, cells):
            x, y = self.centre(cell)
            middle = picture.at(x, y)
            own = fills[cell.get("class")] if cell.get("class") in fills else None
            if r["subnet"] in broken:
                # The cross's black lines meet in the middle; its arms reach the corners.
                self.assertLess(sum(middle), 120, r["subnet"])
                self.assertLess(sum(picture.at(int(cell.get("x")) + 3, int(cell.get("y")) + 3)),
                                200, r["subnet"])
            elif r["check"]:
                # A ring, filled when the check got another answer.
                ring = stripe_for(own)
                if r["agrees"]:
                    self.assertEqual(middle, own, r["subnet"])
                    # The ring's pixels, smoothed at its edges, lean to its colour.
                    side = int(cell.get("width"))
                    inside = picture.colours_in(int(cell.get("x")), int(cell.get("y")), side,
                                                side)
                    self.assertTrue(any(distance(c, ring) < distance(c, own) for c in inside),
                                    r["subnet"])
                else:
                    self.assertEqual(middle, ring, r["subnet"])
            elif not r["inferred"]:
                self.assertEqual(middle, own, r["subnet"])
        texts = ["".join(t.itertext()) for t in root.iter(SVG + "text")]
        self.assertIn("lookups testing a scope claim, ringed; filled: 3 got another answer",
                      texts)
        self.assertTrue(any(t.startswith("of 4 scope claims tested, broken (crossed): a lookup in")
                            for t in texts), texts)
        legend = [g for g in root.iter(SVG + "g") if g.get("id") == "legend"][0]
        numbers = [t.text for t in legend.iter(SVG + "text") if t.get("text-anchor") == "end"]
        self.assertEqual(numbers[-2:], ["8", "2"])

        parser = BoardsParser()
        parser.feed(self.chromium(page, "--dump-dom").stdout)
        self.assertEqual(parser.tables["claims"][1:],
                         [[f"[1] {RESOLVERS[0]}", "8", "3", "4", "2: 100.0.0.0/16 200.0.0.0/16"]])
        tooltips = {t.split("\n")[0]: t for _, t in parser.boards["cells"]}
        self.assertIn("\ntests the scope claim of 100.0.0.0/16: another answer, the claim is "
                      "broken", tooltips["100.240.0.0/16"])
        shot = os.path.join(self.folder, "scope-claims-chromium.png")
        self.chromium(page, f"--screenshot={shot}", "--window-size=800,1250")
        self.kept(page, shot)

    def test_refined_cells_drawn_as_mosaics(self):
        records = mosaic_records()
        svg, page = self.draw("mosaic", records, "default")
        root, boards, fills = self.parse_boards(svg)
        cells = boards["cells"]
        picture = self.render(svg)
        colour_of_class = {cell.get("class"): fills[cell.get("class")] for cell in cells}
        # Every tile shows its class where no later tile lies over it.
        boxes = [(int(c.get("x")), int(c.get("y")), int(c.get("width")), int(c.get("height")),
                  c.get("class")) for c in cells]
        for i, (x, y, w, h, name) in enumerate(boxes):
            cx, cy = x + w // 2, y + h // 2
            if any(a <= cx < a + b and c <= cy < c + d for a, c, b, d, _ in boxes[i + 1:]):
                continue
            self.assertEqual(picture.at(cx, cy), colour_of_class[name], (x, y, w, h))
        # Where the records say each part is, from the cell of 0.0.0.0/16 and the grid's pitch.
        x0, y0, side = (int(cells[0].get(k)) for k in ("x", "y", "width"))
        pitch = side + 1

        def place(subnet: str) -> tuple[int, int, int]:
            a, b = (int(octet) for octet in subnet.split(".")[:2])
            return x0 + b // 10 * pitch, y0 + a // 10 * pitch, side

        def pixel(subnet: str, fx: float, fy: float) -> tuple[int, int, int]:
            x, y, side = place(subnet)
            return picture.at(x + int(side * fx), y + int(side * fy))

        # 30.0.0.0/16: its lower /17 on the left, its upper one on the right.
        left, right = pixel("30.0.0.0/16", 0.25, 0.5), pixel("30.0.0.0/16", 0.75, 0.5)
        # 10.0.0.0/16 in /20s, 4 x 4: the i-th /20 at column (bits 1, 3), row (bits 2, 4); the
        # sets alternate so that a third are 192.0.2.10 and the rest 192.0.2.9.
        texts = ["".join(t.itertext()) for t in root.iter(SVG + "text")]
        by_label = {}
        legend = [g for g in root.iter(SVG + "g") if g.get("id") == "legend"][0]
        swatches = [r.get("class") for r in legend.iter(SVG + "rect") if r.get("class")]
        labels = [t.text for t in legend.iter(SVG + "text") if t.get("text-anchor") != "end"]
        for name, label in zip(swatches, labels):
            by_label[label] = fills[name]
        for i in range(16):
            if i == 1:
                continue  # refined again
            column = (i >> 3 & 1) << 1 | (i >> 1 & 1)
            row = (i >> 2 & 1) << 1 | (i & 1)
            expected = by_label[MOSAIC_SETS[0 if i % 3 else 1]]
            self.assertEqual(pixel("10.0.0.0/16", (column + 0.5) / 4, (row + 0.5) / 4),
                             expected, i)
        self.assertEqual(left, by_label[MOSAIC_SETS[0]])
        self.assertEqual(right, by_label[MOSAIC_SETS[3]])
        # 20.0.0.0/16 in 4,096 /28s is drawn as 256 parts (its /24s), each in the set of 10 of
        # its 16.
        for fx in (0.1, 0.4, 0.6, 0.9):
            self.assertEqual(pixel("20.0.0.0/16", fx, fx), by_label[MOSAIC_SETS[0]])
        self.assertTrue(any(text.startswith("mosaic: 3 cells refined into 4130 finer subnets")
                            for text in texts), texts)

        parser = BoardsParser()
        parser.feed(self.chromium(page, "--dump-dom").stdout)
        tooltips = [t for _, t in parser.boards["cells"]]
        self.assertEqual(len(tooltips), len(cells))
        named = {t.split("\n")[0]: t for t in tooltips}
        self.assertIn("\nrefined into 32 finer subnets", named["10.0.0.0/16"])
        self.assertIn("\nrefined in 10.0.0.0/16", named["10.0.48.0/20"])
        parts = [t for t in tooltips if "\n16 finer subnets, drawn in the answer" in t]
        self.assertEqual(len(parts), 256)
        self.assertTrue(named["20.0.0.0/24"].startswith(
            "20.0.0.0/24\n16 finer subnets, drawn in the answer most of its addresses got:\n"
            "192.0.2.9\n20.0.0.0/28: 192.0.2.9\n"), named["20.0.0.0/24"])
        # The /24s of 10.0.16.0/20, a tile each.
        self.assertIn("\nrefined in 10.0.16.0/20", named["10.0.17.0/24"])
        shot = os.path.join(self.folder, "mosaic-chromium.png")
        self.chromium(page, f"--screenshot={shot}", "--window-size=800,1150")
        self.kept(page, shot)

    def test_two_domains_a_row_each(self):
        records = resolver_records("www.example.test") + resolver_records(
            "cdn.example.test", lambda answers: ["2001:db8::" + answers[0].split(".")[-1]])
        svg, page = self.draw("two-domains", records, "default", "--domains",
                              "www.example.test,cdn.example.test", "--resolvers",
                              ",".join(RESOLVERS))
        root, boards, fills = self.parse_boards(svg)
        self.assertEqual(list(boards), ["cells-1-1", "cells-1-2", "cells-1-compare",
                                        "cells-2-1", "cells-2-2", "cells-2-compare"])
        texts = ["".join(t.itertext()) for t in root.iter(SVG + "text")]
        self.assertLess(texts.index("www.example.test"), texts.index("cdn.example.test"))
        self.assertIn("2 domains \u00b7 A \u00b7 2 resolvers \u00b7 2024-05-01 12:00:00", texts)
        picture = self.render(svg)
        for domain, row in (("www.example.test", 1), ("cdn.example.test", 2)):
            for index, resolver in enumerate(RESOLVERS):
                own = [r for r in records if r["domain"] == domain and r["resolver"] == resolver]
                self.assertCellsShowTheirSets(own, boards[f"cells-{row}-{index + 1}"], fills,
                                              picture)
        self.assertGreater(int(boards["cells-2-1"][0].get("y")),
                           int(boards["cells-1-1"][-1].get("y")))
        parser = BoardsParser()
        parser.feed(self.chromium(page, "--dump-dom").stdout)
        self.assertEqual(parser.svgs, 2)
        self.assertEqual(list(parser.boards), list(boards))
        self.assertEqual([row[1] for row in parser.tables["legend-2"][1:]],
                         ["2001:db8::1", "2001:db8::9", "2001:db8::10", "2001:db8::100",
                          "2001:db8::5", "2001:db8::77", "no reply"])
        shot = os.path.join(self.folder, "two-domains-chromium.png")
        self.chromium(page, f"--screenshot={shot}", f"--window-size={root.get('width')},2200")
        self.kept(page, shot)


if __name__ == "__main__":
    e2e.main()
