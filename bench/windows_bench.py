#!/usr/bin/env python3
"""Benchmark of the Windows build under Wine, for information: full sweeps at -p 0 over UDP to
the Knot lab and over DNS over TLS to dnsdist in front of it, each run of tamsevo.exe (through
scripts/windows/wine-run.sh, so Wine's start-up and its own prefix are in every figure)
alternating with the Linux build's run of the same sweep, and Wine's start-up alone
(tamsevo.exe -h).

Every run goes through the same namespace wrapper as in bench/bench.py (lab/sandbox.py, with
the test CA's bundle over the system's trust store for DoT, which Wine's root store reads).
Prints per row the median wall and CPU time (user+sys of the whole process tree, from wait4),
their spread, and the peak RSS: GNU time's maximum resident set, the largest single process of
the tree (for Wine, the largest of the launcher, the program's process and whatever wine-run.sh
waited for; the wineserver is not a child of it), never a sum. Then the ratio of the Windows
build's UDP wall time to the Linux build's, run for run, against the target of 3x.

    python3 bench/windows_bench.py [--binary build-windows/tamsevo.exe]
        [--linux-binary build/tamsevo] [--runs 3]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile

import bench
from bench import ROOT, dnslab, tlslab

WINE_RUN = os.path.join(ROOT, "scripts", "windows", "wine-run.sh")
TARGET_UDP_WALL_RATIO = 3.0
UDP_LINUX = "Linux build, UDP"
UDP_WINDOWS = "Windows build under Wine, UDP"
HELP = "Wine start-up: tamsevo.exe -h"


def run_help(exe: str) -> bench.Sample:
    """Wine's start-up and end: tamsevo.exe -h, which prints the usage and exits."""
    status, sample, text = bench.run_wrapped([WINE_RUN, exe, "-h"], None)
    if status != 0 or "-u string" not in text:
        raise RuntimeError(f"tamsevo.exe -h failed (status {status}):\n{text[-1500:]}")
    return sample


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build-windows", "tamsevo.exe"))
    parser.add_argument("--linux-binary", default=os.path.join(ROOT, "build", "tamsevo"))
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args(argv)
    exe, linux = os.path.abspath(args.binary), os.path.abspath(args.linux_binary)
    for path in (exe, linux):
        if not os.path.isfile(path):
            print(f"windows_bench: no binary at {path} (scripts/windows/build-windows.sh, "
                  f"scripts/build.sh)", file=sys.stderr)
            return 2
    expected = "".join(f"{a}\n" for a in dnslab.expected_report(dnslab.WWW, 4))
    expected = f"{expected}\nECH: true\n\n"
    folder = tempfile.mkdtemp(prefix="tamsevo-windows-bench-")
    try:
        certs = tlslab.make_certificates(folder)
        with dnslab.KnotLab() as lab, tlslab.DnsdistLab(lab.port, certs) as front:
            udp = f"127.0.0.1:{lab.port}"
            wine = [WINE_RUN]
            rows = bench.measure_alternating(args.runs, [
                (HELP, lambda: run_help(exe)),
                (UDP_LINUX, lambda: bench.run_tamsevo(linux, udp, expected)),
                (UDP_WINDOWS, lambda: bench.run_tamsevo(exe, udp, expected, launcher=wine)),
                ("Linux build, DoT", lambda: bench.run_tamsevo(linux, front.dot, expected,
                                                               certs.bundle)),
                ("Windows build under Wine, DoT",
                 lambda: bench.run_tamsevo(exe, front.dot, expected, certs.bundle, wine)),
            ])
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report(rows)
    return 0


def report(rows: list) -> None:
    print()
    print(f"Wrapper not taken off; load {os.getloadavg()[0]:.2f} (1 min) at the end.")
    print(f"{'what':<32} {'wall ms':>8} {'wall low-high':>15} {'CPU ms':>8} "
          f"{'CPU low-high':>15} {'peak RSS MiB':>13}")
    for label, runs in rows:
        wall = [s.wall for s in runs]
        cpu = [s.cpu for s in runs]
        rss = max(s.rss_kib for s in runs) / 1024
        print(f"{label:<32} {statistics.median(wall) * 1000:>8.1f} {bench.spread(wall):>15} "
              f"{statistics.median(cpu) * 1000:>8.1f} {bench.spread(cpu):>15} {rss:>13.1f}")
    samples = dict(rows)
    ratios = [w.wall / l.wall for w, l in zip(samples[UDP_WINDOWS], samples[UDP_LINUX])]
    ratio = statistics.median(ratios)
    print()
    print("Windows build under Wine / Linux build, UDP wall time per run: " +
          " ".join(f"{r:.2f}" for r in ratios))
    print(f"target: UDP wall time within {TARGET_UDP_WALL_RATIO}x of the Linux build's "
          f"(Wine's start-up included): median {ratio:.2f}x -> "
          f"{'met' if ratio <= TARGET_UDP_WALL_RATIO else 'MISSED'}")
    # Wine's start-up (a prefix of its own, a wineserver) dwarfs a sweep of a fraction of a
    # second: the same ratio with the median run of tamsevo.exe -h taken off, for information.
    startup = statistics.median(s.wall for s in samples[HELP])
    net = statistics.median(s.wall for s in samples[UDP_WINDOWS]) - startup
    linux = statistics.median(s.wall for s in samples[UDP_LINUX])
    print(f"Windows build's UDP sweep with Wine's start-up taken off: {net * 1000:.0f} ms vs "
          f"{linux * 1000:.0f} ms = {net / linux:.2f}x of the Linux build's")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
