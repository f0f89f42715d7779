#!/usr/bin/env python3
"""Benchmark of tamsevo-map against the Knot lab, beside dnsperf and tamsevo.

Starts the Knot lab on loopback, with dnsdist in front of it for DNS over HTTPS, then measures,
alternating the rows of each comparison so that both see the same load of a shared machine:
  - tamsevo-map over plain UDP on the grid 0.0.0.0/0/16 (65,536 lookups) at -r 0 -j 64,
    beside dnsperf (Debian's) sending as many client-subnet queries to the same Knot with at
    most 64 outstanding: queries per second of each, the ratio, and tamsevo-map's peak RSS;
  - tamsevo-map's default grid (676 lookups) over DNS over HTTPS to dnsdist at -r 0, beside
    tamsevo -p 0 over the same DoH (one connection and handshake per lookup and for the
    probe): wall time of each and the ratio.
Every measured process runs under GNU time (peak RSS) inside the namespace wrapper that every
run of our programs gets (lab/sandbox.py); the wrapper's own cost, a run of `true` through it,
is measured alternately with the rows and its median taken off each run. Prints medians and
the spread (lowest to highest run), the ratios and the targets.

    python3 bench/map_bench.py [--build build] [--runs 5] [--baseline OLD_BUILD]

With --baseline, the programs of an older build folder run as rows of their own in every
alternation, so a change is measured against what came before on the same load.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "lab"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import bench as sweep_bench  # noqa: E402  (the wrapper, GNU time and the samples)
import dnslab  # noqa: E402
import serving  # noqa: E402
import tlslab  # noqa: E402

BIG_GRID = "0.0.0.0/0/16"
BIG_LOOKUPS = 65536
PARALLEL = 64
TARGET_UDP_RATIO = 0.5  # tamsevo-map's queries per second over dnsperf's
TARGET_RSS_MIB = 50.0
TARGET_DOH_SPEEDUP = 5.0  # tamsevo's wall time over tamsevo-map's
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


def run_map_doh(binary: str, doh: str, trust: str) -> sweep_bench.Sample:
    status, sample, text = sweep_bench.run_wrapped(
        [binary, "-q", "-r", "0", dnslab.WWW, doh], trust)
    checked(status, text, "tamsevo-map over DoH", len(dnslab.GRID))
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


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--baseline", help="an older build folder, measured beside this one")
    args = parser.parse_args(argv)
    map_binary = os.path.abspath(os.path.join(args.build, "tamsevo-map"))
    tamsevo_binary = os.path.abspath(os.path.join(args.build, "tamsevo"))
    old_map = os.path.abspath(os.path.join(args.baseline, "tamsevo-map")) if args.baseline else None
    old_tamsevo = os.path.abspath(os.path.join(args.baseline, "tamsevo")) if args.baseline else None
    for binary in (map_binary, tamsevo_binary, old_map, old_tamsevo):
        if binary and not os.access(binary, os.X_OK):
            parser.error(f"{binary} is not built")
    if shutil.which("dnsperf") is None:
        parser.error("dnsperf is missing: bash scripts/install-deps.sh")

    folder = tempfile.mkdtemp(prefix="tamsevo-map-bench-")
    try:
        certs = tlslab.make_certificates(serving.subfolder(folder, "certs"))
        with dnslab.KnotLab(folder=serving.subfolder(folder, "knot")) as knot, \
                tlslab.DnsdistLab(knot.port, certs, serving.subfolder(folder, "dnsdist")) as front:
            data = os.path.join(folder, "dnsperf.txt")
            with open(data, "w", encoding="ascii") as f:
                f.write(f"{dnslab.MAP} A\n")
            print(f"Knot on 127.0.0.1:{knot.port}, dnsdist DoH at {front.doh}; "
                  f"{args.runs} runs of each row", flush=True)
            udp_rows = [
                ("wrapper: true", lambda: sweep_bench.run_wrapper()),
                ("dnsperf", lambda: run_dnsperf(knot.port, data)),
                ("tamsevo-map UDP", lambda: run_map_udp(map_binary, knot.port)),
            ]
            doh_rows = [
                ("wrapper: true", lambda: sweep_bench.run_wrapper(certs.bundle)),
                ("tamsevo -p 0 DoH", lambda: run_tamsevo_doh(tamsevo_binary, front.doh,
                                                             certs.bundle)),
                ("tamsevo-map DoH", lambda: run_map_doh(map_binary, front.doh, certs.bundle)),
            ]
            if args.baseline:
                udp_rows.append(("baseline map UDP", lambda: run_map_udp(old_map, knot.port)))
                doh_rows.append(("baseline tamsevo DoH", lambda: run_tamsevo_doh(
                    old_tamsevo, front.doh, certs.bundle)))
                doh_rows.append(("baseline map DoH", lambda: run_map_doh(old_map, front.doh,
                                                                         certs.bundle)))
            udp = alternate(args.runs, udp_rows)
            doh = alternate(args.runs, doh_rows)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report(udp, doh)
    return 0


def report(udp: dict, doh: dict) -> None:
    print()
    print("wrapper (`true` through lab/sandbox.py) taken off every run: "
          f"{statistics.median(s.wall for s in udp['wrapper: true']) * 1000:.1f} ms, with the "
          f"trust mount {statistics.median(s.wall for s in doh['wrapper: true']) * 1000:.1f} ms")
    print()
    print(f"{'row':<22} {'lookups':>8} {'wall ms':>9} {'spread ms':>13} {'per second':>11} "
          f"{'spread /s':>15} {'peak RSS MiB':>13}")
    rates = {}
    for rows, lookups in ((udp, BIG_LOOKUPS), (doh, len(dnslab.GRID))):
        wrapper = rows["wrapper: true"]
        for label, samples in rows.items():
            if label == "wrapper: true":
                continue
            walls = own_walls(samples, wrapper)
            per_second = [lookups / w for w in walls]
            rates[label] = (statistics.median(walls), statistics.median(per_second))
            rss = statistics.median(s.rss_kib for s in samples) / 1024
            print(f"{label:<22} {lookups:>8} {statistics.median(walls) * 1000:>9.0f} "
                  f"{spread(walls):>13} {statistics.median(per_second):>11.0f} "
                  f"{spread(per_second, '/s'):>15} {rss:>13.1f}")
    map_rss = max(s.rss_kib for s in udp["tamsevo-map UDP"]) / 1024
    udp_ratio = rates["tamsevo-map UDP"][1] / rates["dnsperf"][1]
    doh_speedup = rates["tamsevo -p 0 DoH"][0] / rates["tamsevo-map DoH"][0]
    print()
    print(f"UDP, {BIG_GRID} at -r 0 -j {PARALLEL}: tamsevo-map answers {udp_ratio:.2f} x "
          f"dnsperf's queries per second (target >= {TARGET_UDP_RATIO}); its highest peak RSS "
          f"{map_rss:.1f} MiB (target < {TARGET_RSS_MIB:.0f})")
    print(f"DoH, default grid at -r 0: tamsevo-map is {doh_speedup:.1f} x faster in wall time "
          f"than tamsevo -p 0 (target >= {TARGET_DOH_SPEEDUP:.0f})")
    met = (udp_ratio >= TARGET_UDP_RATIO and map_rss < TARGET_RSS_MIB
           and doh_speedup >= TARGET_DOH_SPEEDUP)
    print("targets met" if met else "targets NOT met")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
