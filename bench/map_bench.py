#!/usr/bin/env python3
"""Benchmark of tamsevo-map against the Knot lab, beside dnsperf and tamsevo.

Starts the Knot lab on loopback, with dnsdist in front of it for DNS over HTTPS, then measures,
alternating the rows of each comparison so that both see the same load of a shared machine:
  - tamsevo-map over plain UDP on the grid 0.0.0.0/0/16 (65,536 lookups) at -r 0 -j 64,
    beside dnsperf (Debian's) sending as many client-subnet queries to the same Knot with at
    most 64 outstanding: queries per second of each, the ratio, and tamsevo-map's peak RSS;
  - tamsevo-map over DNS over TLS to dnsdist on the grid 0.0.0.0/0/16 at -r 0 -j 64 -c 1 (the
    lookups pipelined on one connection), beside dnsperf -m dot sending as many client-subnet
    queries to the same dnsdist on one connection with at most 64 outstanding: queries per
    second of each and the ratio;
  - tamsevo-map over DNS over HTTPS (HTTP/2) to dnsdist at -r 0 -j 64 -c 1 (the lookups as
    concurrent streams on one connection), on the default grid (676 lookups) and on the grid
    0.0.0.0/0/16, beside h2load GETting each grid's own URLs (the same queries, base64url in
    ?dns=) on one connection with at most 64 streams at once (on the default grid with -k too,
    checking no certificate as h2load checks none), and on the default grid beside
    tamsevo -p 0 over the same DoH (one connection and handshake per lookup and for the
    probe): requests per second or wall time of each and the ratios;
  - 1,000 domains (a file of names under the lab's wildcard) over the default grid over UDP
    at -r 0 -j 64, beside one domain from a file of one: the peak RSS of each and the
    difference;
  - the grid 0.0.0.0/0/16 asked of two resolvers (the Knot lab and a second Knot) beside the
    same grid asked of the first alone, at -r 0 -j 64: wall time of each and the ratio;
  - pictures of the lab's map: tamsevo-map over UDP on 0.0.0.0/0/16 (65,536 cells) and
    0.0.0.0/0/20 (1,048,576 cells), row by row and along the Hilbert curve, with --svg and
    --html: the sizes of both files, rsvg-convert's time to render the SVG, and headless
    Chromium's time to its first screenshot of the page (under unshare -n, no network) beside
    its time for an empty page, alternately.
Every measured process runs under GNU time (peak RSS) inside the namespace wrapper that every
run of our programs gets (lab/sandbox.py); the wrapper's own cost, a run of `true` through it,
is measured alternately with the rows and its median taken off each run. Prints medians and
the spread (lowest to highest run), the ratios and the targets.

    python3 bench/map_bench.py [--build build] [--runs 5] [--baseline OLD_BUILD]
                               [--rows udp,dot,doh,domains,resolvers,pictures] [--shots FOLDER]

With --baseline, the programs of an older build folder run as rows of their own in the UDP, DoT and
DoH alternations, so a change is measured against what came before on the same load. --rows
measures some of the comparisons only. --shots copies the Chromium screenshots of the pictures
into FOLDER.
"""

from __future__ import annotations

import argparse
import base64
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "lab"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import bench as sweep_bench  # noqa: E402  (the wrapper, GNU time and the samples)
import dnslab  # noqa: E402
import dnswire  # noqa: E402
import serving  # noqa: E402
import tlslab  # noqa: E402

BIG_GRID = "0.0.0.0/0/16"
BIG_LOOKUPS = 65536
PARALLEL = 64
TARGET_UDP_RATIO = 0.9  # tamsevo-map's queries per second over dnsperf's
TARGET_RSS_MIB = 32.0
TARGET_DOH_SPEEDUP = 5.0  # tamsevo's wall time over tamsevo-map's
TARGET_H2LOAD_RATIO = 0.9  # tamsevo-map's DoH lookups per second over h2load's requests
DOMAINS = 1000
TARGET_DOMAINS_RSS_MIB = 10.0  # 1,000 domains' peak RSS over one domain's, at most
TARGET_RESOLVERS_RATIO = 2.2  # two resolvers' wall time over one's, at most
TARGET_DOT_RATIO = 0.9  # tamsevo-map's DoT queries per second over dnsperf's
COMPARISONS = ("udp", "dot", "doh", "domains", "resolvers", "pictures")
# The pictures' grids and layouts: (label, grid, cells, layout).
PICTURES = (("65,536 rows", "0.0.0.0/0/16", 65536, "rows"),
            ("1,048,576 rows", "0.0.0.0/0/20", 1 << 20, "rows"),
            ("1,048,576 hilbert", "0.0.0.0/0/20", 1 << 20, "hilbert"))
TARGET_PICTURE_MIB = 5.0  # each of the SVG and the HTML page, at most
TARGET_CHROMIUM_S = 2.0  # Chromium's first screenshot of a page over an empty page's, at most
CHROMIUM_LIMIT = 300  # seconds a Chromium run may take before it counts as failed
EMPTY_PAGE = "empty page"
WRAPPER = "wrapper: true"
# The option a query carries: client subnet 10.0.0.0/16 (family 1, source 16, scope 0).
DNSPERF_ECS = "8:000110000a00"


def checked(status: int, text: str, what: str, lookups: int) -> None:
    """A tamsevo-map run must answer every subnet."""
    answered = text.count('"error":null')
    if status != 0 or answered != lookups:
        raise RuntimeError(f"{what}: status {status}, {answered} of {lookups} answered:\n"
                           f"{text[-1500:]}")


def run_map_udp(binary: str, port: int) -> sweep_bench.Sample:
    status, sample, text = sweep_bench.run_wrapped(
        [binary, "-q", "-r", "0", "-j", str(PARALLEL), "-g", BIG_GRID, dnslab.MAP,
         f"127.0.0.1:{port}"], None)
    checked(status, text, "tamsevo-map over UDP", BIG_LOOKUPS)
    return sample


def run_dnsperf(port: int, data: str) -> sweep_bench.Sample:
    status, sample, text = sweep_bench.run_wrapped(
        ["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", data, "-n", str(BIG_LOOKUPS),
         "-q", str(PARALLEL), "-E", DNSPERF_ECS], None)
    completed = f"Queries completed:    {BIG_LOOKUPS} "
    if status != 0 or completed not in text:
        raise RuntimeError(f"dnsperf failed (status {status}):\n{text[-1500:]}")
    return sample


def run_map_dot(binary: str, port: int, trust: str) -> sweep_bench.Sample:
    status, sample, text = sweep_bench.run_wrapped(
        [binary, "-q", "-r", "0", "-j", str(PARALLEL), "-c", "1", "-g", BIG_GRID, dnslab.MAP,
         f"tls://127.0.0.1:{port}"], trust)
    checked(status, text, "tamsevo-map over DoT", BIG_LOOKUPS)
    return sample


def run_dnsperf_dot(port: int, data: str) -> sweep_bench.Sample:
    status, sample, text = sweep_bench.run_wrapped(
        ["dnsperf", "-m", "dot", "-s", "127.0.0.1", "-p", str(port), "-d", data, "-n",
         str(BIG_LOOKUPS), "-c", "1", "-T", "1", "-q", str(PARALLEL), "-E", DNSPERF_ECS], None)
    completed = f"Queries completed:    {BIG_LOOKUPS} "
    if status != 0 or completed not in text:
        raise RuntimeError(f"dnsperf -m dot failed (status {status}):\n{text[-1500:]}")
    return sample


def run_map_doh(binary: str, doh: str, trust: str, big: bool = False,
                unchecked: bool = False) -> sweep_bench.Sample:
    """unchecked: with -k, checking no certificate, as h2load checks none."""
    grid = ["-g", BIG_GRID] if big else []
    status, sample, text = sweep_bench.run_wrapped(
        [binary, "-q", "-r", "0", "-j", str(PARALLEL), "-c", "1", *(["-k"] if unchecked else []),
         *grid, dnslab.WWW, doh], trust)
    checked(status, text, "tamsevo-map over DoH", BIG_LOOKUPS if big else len(dnslab.GRID))
    return sample


def write_doh_urls(folder: str, doh: str, big: bool = False) -> str:
    """The GET URL of each subnet of the default grid (or of 0.0.0.0/0/16), as tamsevo-map
    asks dnsdist; gives the path of the file, one a line."""
    path = os.path.join(folder, "doh-urls-16.txt" if big else "doh-urls.txt")
    cells = [(a, b) for a in range(256) for b in range(256)] if big else dnslab.GRID
    with open(path, "w", encoding="ascii") as f:
        for a, b in cells:
            query = dnswire.make_query(dnslab.WWW, 1, 0, f"{a}.{b}.0.0/16")
            dns = base64.urlsafe_b64encode(query).rstrip(b"=").decode("ascii")
            f.write(f"{doh}?dns={dns}\n")
    return path


def run_h2load(urls: str, lookups: int) -> sweep_bench.Sample:
    status, sample, text = sweep_bench.run_wrapped(
        ["h2load", "-n", str(lookups), "-c", "1", "-m", str(PARALLEL), "-i", urls,
         "-H", "accept: application/dns-message"], None)
    if status != 0 or f"{lookups} succeeded" not in text or f"{lookups} 2xx" not in text:
        raise RuntimeError(f"h2load failed (status {status}):\n{text[-1500:]}")
    return sample


def run_map_domains(binary: str, port: int, names: str, count: int) -> sweep_bench.Sample:
    """The default grid for each domain of the file names (count of them) over UDP."""
    status, sample, text = sweep_bench.run_wrapped(
        [binary, "-q", "-r", "0", "-j", str(PARALLEL), "-R", f"127.0.0.1:{port}", "-i", names],
        None)
    checked(status, text, f"tamsevo-map, {count} domains", count * len(dnslab.GRID))
    return sample


def run_map_resolvers(binary: str, ports: list[int]) -> sweep_bench.Sample:
    """BIG_GRID asked of each resolver of ports over UDP."""
    resolvers = [x for port in ports for x in ("-R", f"127.0.0.1:{port}")]
    status, sample, text = sweep_bench.run_wrapped(
        [binary, "-q", "-r", "0", "-j", str(PARALLEL), *resolvers, "-g", BIG_GRID, dnslab.MAP],
        None)
    checked(status, text, f"tamsevo-map, {len(ports)} resolvers", BIG_LOOKUPS * len(ports))
    return sample


def run_tamsevo_doh(binary: str, doh: str, trust: str) -> sweep_bench.Sample:
    """One tamsevo sweep that must answer every lookup, its report ending as the lab says."""
    addresses = "".join(f"{a}\n" for a in dnslab.expected_report(dnslab.WWW, 4))
    return sweep_bench.run_tamsevo(binary, doh, f"{addresses}\nECH: true\n\n", trust)


def alternate(runs: int, rows: list) -> dict[str, list[sweep_bench.Sample]]:
    """Runs each (label, once) in turn, runs times over."""
    samples: dict[str, list[sweep_bench.Sample]] = {label: [] for label, _ in rows}
    for _ in range(runs):
        for label, once in rows:
            samples[label].append(once())
    return samples


def own_walls(samples: list[sweep_bench.Sample], wrapper: list[sweep_bench.Sample]) -> list[float]:
    """Each run's wall seconds without the wrapper's median cost."""
    cost = statistics.median(s.wall for s in wrapper)
    return [max(s.wall - cost, 1e-6) for s in samples]


def spread(values: list[float], unit: str = "") -> str:
    return f"{min(values):.0f}-{max(values):.0f}{unit}" if unit else \
        f"{min(values) * 1000:.0f}-{max(values) * 1000:.0f}"


def write_domains(folder: str, count: int) -> str:
    """A file of count names that the lab's wildcard answers, one a line; gives its path."""
    path = os.path.join(folder, f"domains-{count}.txt")
    with open(path, "w", encoding="ascii") as f:
        f.write("".join(f"{name}\n" for name in dnslab.many_domains(count)))
    return path


def draw_map(binary: str, port: int, folder: str, grid: str, layout: str, cells: int) -> dict:
    """One tamsevo-map run over grid with its picture; gives the paths and the run's wall time.
    The records go to a file, and every subnet must have been answered."""
    base = os.path.join(folder, f"map-{grid.replace('/', '_')}-{layout}")
    paths = {"records": base + ".jsonl", "svg": base + ".svg", "html": base + ".html"}
    status, sample, text = sweep_bench.run_wrapped(
        [binary, "-q", "-r", "0", "-j", str(PARALLEL), "-g", grid, "--layout", layout,
         "-o", paths["records"], "--svg", paths["svg"], "--html", paths["html"], dnslab.MAP,
         f"127.0.0.1:{port}"], None)
    answered = 0
    with open(paths["records"], encoding="utf-8") as f:
        for line in f:
            answered += '"error":null' in line
    if status != 0 or answered != cells:
        raise RuntimeError(f"tamsevo-map on {grid}: status {status}, {answered} of {cells} "
                           f"answered:\n{text[-1500:]}")
    return {**paths, "wall": sample.wall, "rss_kib": sample.rss_kib}


def chromium_screenshot(page: str, shot: str, folder: str) -> float:
    """Wall seconds of headless Chromium, in a network namespace of its own, from its start to
    the screenshot of page written."""
    profile = tempfile.mkdtemp(prefix="chromium-", dir=folder)
    try:
        command = ["unshare", "-n", shutil.which("chromium"), "--headless", "--no-sandbox",
                   "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                   "--hide-scrollbars", f"--user-data-dir={profile}", f"--screenshot={shot}",
                   "--window-size=1200,1400", "file://" + page]
        start = time.perf_counter()
        proc = subprocess.run(command, capture_output=True, text=True, timeout=CHROMIUM_LIMIT,
                              env={**os.environ, "HOME": profile})
        wall = time.perf_counter() - start
        if proc.returncode != 0 or not os.path.exists(shot):
            raise RuntimeError(f"chromium on {page} failed:\n{proc.stderr[-1500:]}")
        return wall
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def rsvg_render(svg: str, png: str) -> float:
    """Wall seconds of rsvg-convert rendering svg to png."""
    start = time.perf_counter()
    proc = subprocess.run(["rsvg-convert", "--format", "png", "--output", png, svg],
                          capture_output=True, text=True, timeout=CHROMIUM_LIMIT)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"rsvg-convert on {svg} failed:\n{proc.stderr[-1500:]}")
    return wall


def measure_pictures(binary: str, port: int, folder: str, runs: int,
                     shots: str | None) -> dict:
    """Draws each of PICTURES once through the program, then times Chromium on each page and
    on an empty page, alternately, and rsvg-convert on each SVG."""
    drawn = {}
    for label, grid, cells, layout in PICTURES:
        drawn[label] = draw_map(binary, port, folder, grid, layout, cells)
        print(f"drew {label}: {drawn[label]['wall']:.1f} s through the program", flush=True)
    empty = os.path.join(folder, "empty.html")
    with open(empty, "w", encoding="ascii") as f:
        f.write("<!DOCTYPE html>\n<html><body></body></html>\n")
    pages = [(EMPTY_PAGE, empty)] + [(label, drawn[label]["html"]) for label in drawn]
    chromium: dict[str, list[float]] = {label: [] for label, _ in pages}
    rsvg: dict[str, list[float]] = {label: [] for label in drawn}
    for _ in range(runs):
        for label, page in pages:
            shot = os.path.join(folder, f"shot-{len(chromium[label])}.png")
            chromium[label].append(chromium_screenshot(page, shot, folder))
            if shots and label != EMPTY_PAGE and len(chromium[label]) == 1:
                os.makedirs(shots, exist_ok=True)
                name = label.replace(",", "").replace(" ", "-")
                shutil.copy(shot, os.path.join(shots, f"map-{name}-chromium.png"))
        for label in drawn:
            png = drawn[label]["svg"][:-4] + ".png"
            rsvg[label].append(rsvg_render(drawn[label]["svg"], png))
            if shots and len(rsvg[label]) == 1:
                name = label.replace(",", "").replace(" ", "-")
                shutil.copy(png, os.path.join(shots, f"map-{name}-rsvg.png"))
    return {"drawn": drawn, "chromium": chromium, "rsvg": rsvg}


def report_pictures(pictures: dict) -> bool:
    """Prints the pictures' rows; gives whether their targets were met."""
    drawn, chromium, rsvg = pictures["drawn"], pictures["chromium"], pictures["rsvg"]
    empty = statistics.median(chromium[EMPTY_PAGE])
    print(f"\npictures of {dnslab.MAP} (Chromium's first screenshot of an empty page: "
          f"{empty * 1000:.0f} ms, median, taken off each page's)")
    print(f"{'picture':<19} {'SVG bytes':>10} {'HTML bytes':>10} {'map run s':>9} "
          f"{'rsvg ms':>8} {'spread ms':>11} {'Chromium ms':>11} {'spread ms':>11}")
    met = True
    for label, run in drawn.items():
        svg, page = os.path.getsize(run["svg"]), os.path.getsize(run["html"])
        own = [max(w - empty, 0.0) for w in chromium[label]]
        print(f"{label:<19} {svg:>10} {page:>10} {run['wall']:>9.1f} "
              f"{statistics.median(rsvg[label]) * 1000:>8.0f} {spread(rsvg[label]):>11} "
              f"{statistics.median(own) * 1000:>11.0f} {spread(own):>11}")
        most = TARGET_PICTURE_MIB * 1024 * 1024
        met = met and svg <= most and page <= most and statistics.median(own) <= TARGET_CHROMIUM_S
    print(f"targets: SVG and HTML each <= {TARGET_PICTURE_MIB:.0f} MiB, Chromium's first "
          f"screenshot <= {TARGET_CHROMIUM_S:.0f} s over an empty page's (medians)")
    return met


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--baseline", help="an older build folder, measured beside this one")
    parser.add_argument("--rows", default=",".join(COMPARISONS),
                        help="the comparisons to measure, of " + ", ".join(COMPARISONS))
    parser.add_argument("--shots", help="a folder to copy the pictures' screenshots into")
    args = parser.parse_args(argv)
    chosen = [c for c in args.rows.split(",") if c]
    for comparison in chosen:
        if comparison not in COMPARISONS:
            parser.error(f"--rows: no comparison {comparison!r}")
    map_binary = os.path.abspath(os.path.join(args.build, "tamsevo-map"))
    tamsevo_binary = os.path.abspath(os.path.join(args.build, "tamsevo"))
    old_map = os.path.abspath(os.path.join(args.baseline, "tamsevo-map")) if args.baseline else None
    old_tamsevo = os.path.abspath(os.path.join(args.baseline, "tamsevo")) if args.baseline else None
    # tamsevo itself runs in the DoH comparison alone.
    needed = (map_binary, old_map) + ((tamsevo_binary, old_tamsevo) if "doh" in chosen else ())
    for binary in needed:
        if binary and not os.access(binary, os.X_OK):
            parser.error(f"{binary} is not built")
    if {"udp", "dot"} & set(chosen) and shutil.which("dnsperf") is None:
        parser.error("dnsperf is missing: bash scripts/install-deps.sh")
    for tool in ("chromium", "rsvg-convert", "unshare"):
        if "pictures" in chosen and shutil.which(tool) is None:
            parser.error(f"{tool} is missing: bash scripts/install-deps.sh")
    if "doh" in chosen and shutil.which("h2load") is None:
        parser.error("h2load is missing: bash scripts/install-deps.sh")

    folder = tempfile.mkdtemp(prefix="tamsevo-map-bench-")
    measured = {}
    pictures_met = True
    try:
        certs = tlslab.make_certificates(serving.subfolder(folder, "certs"))
        with dnslab.KnotLab(folder=serving.subfolder(folder, "knot")) as knot, \
                dnslab.KnotLab(folder=serving.subfolder(folder, "knot-variant"),
                               variant=True) as second, \
                tlslab.DnsdistLab(knot.port, certs, serving.subfolder(folder, "dnsdist")) as front:
            data = os.path.join(folder, "dnsperf.txt")
            with open(data, "w", encoding="ascii") as f:
                f.write(f"{dnslab.MAP} A\n")
            one_name, many_names = write_domains(folder, 1), write_domains(folder, DOMAINS)
            urls = write_doh_urls(folder, front.doh)
            big_urls = write_doh_urls(folder, front.doh, big=True)
            print(f"Knot on 127.0.0.1:{knot.port}, a second Knot on 127.0.0.1:{second.port}, "
                  f"dnsdist DoH at {front.doh}; {args.runs} runs of each row", flush=True)
            groups = {
                "udp": [
                    (WRAPPER, lambda: sweep_bench.run_wrapper()),
                    ("dnsperf", lambda: run_dnsperf(knot.port, data)),
                    ("tamsevo-map UDP", lambda: run_map_udp(map_binary, knot.port)),
                ],
                "dot": [
                    (WRAPPER, lambda: sweep_bench.run_wrapper(certs.bundle)),
                    ("dnsperf DoT", lambda: run_dnsperf_dot(front.dot_port, data)),
                    ("tamsevo-map DoT", lambda: run_map_dot(map_binary, front.dot_port,
                                                            certs.bundle)),
                ],
                "doh": [
                    (WRAPPER, lambda: sweep_bench.run_wrapper(certs.bundle)),
                    ("tamsevo -p 0 DoH", lambda: run_tamsevo_doh(tamsevo_binary, front.doh,
                                                                 certs.bundle)),
                    ("tamsevo-map DoH", lambda: run_map_doh(map_binary, front.doh,
                                                            certs.bundle)),
                    ("tamsevo-map DoH -k", lambda: run_map_doh(map_binary, front.doh,
                                                               certs.bundle, unchecked=True)),
                    ("h2load DoH", lambda: run_h2load(urls, len(dnslab.GRID))),
                    ("tamsevo-map DoH /16", lambda: run_map_doh(map_binary, front.doh,
                                                                certs.bundle, big=True)),
                    ("h2load DoH /16", lambda: run_h2load(big_urls, BIG_LOOKUPS)),
                ],
                "domains": [
                    (WRAPPER, lambda: sweep_bench.run_wrapper()),
                    ("map 1 domain", lambda: run_map_domains(map_binary, knot.port, one_name, 1)),
                    (f"map {DOMAINS} domains", lambda: run_map_domains(
                        map_binary, knot.port, many_names, DOMAINS)),
                ],
                "resolvers": [
                    (WRAPPER, lambda: sweep_bench.run_wrapper()),
                    ("map 1 resolver", lambda: run_map_resolvers(map_binary, [knot.port])),
                    ("map 2 resolvers", lambda: run_map_resolvers(map_binary,
                                                                  [knot.port, second.port])),
                ],
            }
            if args.baseline:
                groups["udp"].append(("baseline map UDP", lambda: run_map_udp(old_map,
                                                                              knot.port)))
                groups["dot"].append(("baseline map DoT", lambda: run_map_dot(
                    old_map, front.dot_port, certs.bundle)))
                groups["doh"].append(("baseline tamsevo DoH", lambda: run_tamsevo_doh(
                    old_tamsevo, front.doh, certs.bundle)))
                groups["doh"].append(("baseline map DoH", lambda: run_map_doh(old_map, front.doh,
                                                                             certs.bundle)))
            for comparison in chosen:
                if comparison == "pictures":
                    pictures = measure_pictures(map_binary, knot.port,
                                                serving.subfolder(folder, "pictures"),
                                                args.runs, args.shots)
                    # Reported while the files are still there.
                    pictures_met = report_pictures(pictures)
                    continue
                measured[comparison] = alternate(args.runs, groups[comparison])
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report(measured, pictures_met)
    return 0


def lookups_of(label: str) -> int:
    """The lookups one run of a row makes."""
    if label.startswith("map ") and label.endswith(" domains"):
        return int(label.split()[1]) * len(dnslab.GRID)
    if label == "map 1 domain":
        return len(dnslab.GRID)
    if label.startswith("map ") and " resolver" in label:
        return int(label.split()[1]) * BIG_LOOKUPS
    if "DoH" in label:
        return BIG_LOOKUPS if label.endswith("/16") else len(dnslab.GRID)
    return BIG_LOOKUPS


def report(measured: dict[str, dict], pictures_met: bool = True) -> None:
    if not measured:
        print()
        print("targets met" if pictures_met else "targets NOT met")
        return
    print()
    wrappers = [f"{statistics.median(s.wall for s in rows[WRAPPER]) * 1000:.1f} ms ({name})"
                for name, rows in measured.items()]
    print("wrapper (`true` through lab/sandbox.py) taken off every run: " + ", ".join(wrappers))
    print()
    print(f"{'row':<22} {'lookups':>8} {'wall ms':>9} {'spread ms':>13} {'per second':>11} "
          f"{'spread /s':>15} {'peak RSS MiB':>13} {'spread RSS':>11}")
    walls, rates, rss = {}, {}, {}
    for rows in measured.values():
        wrapper = rows[WRAPPER]
        for label, samples in rows.items():
            if label == WRAPPER:
                continue
            lookups = lookups_of(label)
            own = own_walls(samples, wrapper)
            per_second = [lookups / w for w in own]
            walls[label] = statistics.median(own)
            rates[label] = statistics.median(per_second)
            mibs = [s.rss_kib / 1024 for s in samples]
            rss[label] = mibs
            print(f"{label:<22} {lookups:>8} {walls[label] * 1000:>9.0f} {spread(own):>13} "
                  f"{rates[label]:>11.0f} {spread(per_second, '/s'):>15} "
                  f"{statistics.median(mibs):>13.1f} {min(mibs):>5.1f}-{max(mibs):<5.1f}")
    print()
    met = True
    if "udp" in measured:
        map_rss = max(rss["tamsevo-map UDP"])
        udp_ratio = rates["tamsevo-map UDP"] / rates["dnsperf"]
        print(f"UDP, {BIG_GRID} at -r 0 -j {PARALLEL}: tamsevo-map answers {udp_ratio:.2f} x "
              f"dnsperf's queries per second (target >= {TARGET_UDP_RATIO}); its highest peak "
              f"RSS {map_rss:.1f} MiB (target < {TARGET_RSS_MIB:.0f})")
        met = met and udp_ratio >= TARGET_UDP_RATIO and map_rss < TARGET_RSS_MIB
    if "dot" in measured:
        dot_ratio = rates["tamsevo-map DoT"] / rates["dnsperf DoT"]
        print(f"DoT, {BIG_GRID} at -r 0 -j {PARALLEL} -c 1: tamsevo-map answers {dot_ratio:.2f} "
              f"x dnsperf -m dot's queries per second on one connection (target >= "
              f"{TARGET_DOT_RATIO})")
        met = met and dot_ratio >= TARGET_DOT_RATIO
    if "doh" in measured:
        doh_speedup = walls["tamsevo -p 0 DoH"] / walls["tamsevo-map DoH"]
        print(f"DoH, default grid at -r 0: tamsevo-map is {doh_speedup:.1f} x faster in wall "
              f"time than tamsevo -p 0 (target >= {TARGET_DOH_SPEEDUP:.0f})")
        met = met and doh_speedup >= TARGET_DOH_SPEEDUP
        # h2load checks no certificate: the like of it is a run with -k. A checked run also
        # reads the system's trust store once (about 145 certificates), which a run of 676
        # lookups feels and one of 65,536 does not.
        for grid, row in (("default grid", "tamsevo-map DoH -k"), (BIG_GRID, "tamsevo-map DoH /16")):
            reference = "h2load DoH /16" if row.endswith("/16") else "h2load DoH"
            h2load_ratio = rates[row] / rates[reference]
            print(f"DoH, {grid} at -r 0 -j {PARALLEL} -c 1 (HTTP/2 streams on one connection): "
                  f"{row} answers {h2load_ratio:.2f} x h2load's requests per second "
                  f"(target >= {TARGET_H2LOAD_RATIO})")
            met = met and h2load_ratio >= TARGET_H2LOAD_RATIO
        checked_ratio = rates["tamsevo-map DoH"] / rates["h2load DoH"]
        print(f"DoH, default grid, certificates checked: tamsevo-map answers {checked_ratio:.2f} x "
              f"h2load's requests per second (the trust store read once; no target)")
    if "domains" in measured:
        # The highest peak of the many beside the lowest of the one: the widest gap seen.
        gap = max(rss[f"map {DOMAINS} domains"]) - min(rss["map 1 domain"])
        median_gap = (statistics.median(rss[f"map {DOMAINS} domains"])
                      - statistics.median(rss["map 1 domain"]))
        print(f"{DOMAINS} domains x the default grid over UDP: peak RSS {median_gap:+.1f} MiB "
              f"over one domain's (medians), {gap:+.1f} MiB at the widest (target <= "
              f"{TARGET_DOMAINS_RSS_MIB:.0f})")
        met = met and gap <= TARGET_DOMAINS_RSS_MIB
    if "resolvers" in measured:
        ratio = walls["map 2 resolvers"] / walls["map 1 resolver"]
        print(f"two resolvers on {BIG_GRID} at -r 0 -j {PARALLEL}: {ratio:.2f} x the wall time "
              f"of one (target <= {TARGET_RESOLVERS_RATIO})")
        met = met and ratio <= TARGET_RESOLVERS_RATIO
    met = met and pictures_met
    print("targets met" if met else "targets NOT met")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
