#!/usr/bin/env python3
"""Heap allocations per lookup of tamsevo-map over plain UDP, as valgrind's DHAT counts them.

Starts the Knot lab on loopback and runs tamsevo-map under `valgrind --tool=dhat` (inside the
namespace wrapper every run of our programs gets, lab/sandbox.py) twice: over a grid of 1,024
subnets and over one of 4,096 (10.0.0.0/8 split into /18s and /20s), at -r 0 -j 64. What the
program allocates once (start-up, sockets, buffers that grow to their size) is the same in both
runs, so the difference of their totals over the 3,072 extra lookups is what a lookup costs in
the steady state. Prints both totals (blocks and octets) and the blocks and octets per lookup.

    python3 bench/map_allocations.py [--binary build/tamsevo-map] [--baseline OLD_BINARY]
                                     [--domain www.example.test] [--runs 1]

--baseline measures an older binary alike, for the figure before a change. With --runs N each
total is the median of N runs (DHAT's counts move little from run to run: a retry or a late
datagram adds a few).
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "lab"))

import dnslab  # noqa: E402
import sandbox  # noqa: E402

# (grid, lookups): the same network asked in 1,024 and in 4,096 subnets.
SMALL = ("10.0.0.0/8/18", 1024)
LARGE = ("10.0.0.0/8/20", 4096)
PARALLEL = 64
TOTAL = re.compile(r"Total:\s+([\d,]+) bytes in ([\d,]+) blocks")


def dhat_total(binary: str, domain: str, port: int, grid: str, lookups: int) -> tuple[int, int]:
    """Runs the map under DHAT in a fresh folder; gives (blocks, octets) allocated in all."""
    work = tempfile.mkdtemp(prefix="tamsevo-map-allocations-")
    try:
        out = os.path.join(work, "records.jsonl")
        argv = ["valgrind", "--tool=dhat", f"--dhat-out-file={os.path.join(work, 'dhat.json')}",
                binary, "-q", "-r", "0", "-j", str(PARALLEL), "-g", grid, "-o", out, domain,
                f"127.0.0.1:{port}"]
        done = subprocess.run(sandbox.command(argv, sandbox.write_resolv_conf(work)), cwd=work,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              check=False)
        with open(out, encoding="utf-8") as f:
            answered = f.read().count('"error":null')
        found = TOTAL.search(done.stderr)
        if done.returncode != 0 or found is None or answered != lookups:
            raise RuntimeError(f"{binary} over {grid}: status {done.returncode}, {answered} of "
                               f"{lookups} answered:\n{done.stderr[-1500:]}")
        return int(found.group(2).replace(",", "")), int(found.group(1).replace(",", ""))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(name: str, binary: str, domain: str, port: int, runs: int) -> None:
    totals = {}
    for grid, lookups in (SMALL, LARGE):
        samples = [dhat_total(binary, domain, port, grid, lookups) for _ in range(runs)]
        totals[lookups] = (statistics.median(b for b, _ in samples),
                           statistics.median(o for _, o in samples))
    (small_blocks, small_octets), (large_blocks, large_octets) = totals[SMALL[1]], totals[LARGE[1]]
    extra = LARGE[1] - SMALL[1]
    print(f"  {name}: {SMALL[0]} {small_blocks:,.0f} blocks ({small_octets:,.0f} octets); "
          f"{LARGE[0]} {large_blocks:,.0f} blocks ({large_octets:,.0f} octets)")
    print(f"  {name}: per lookup {(large_blocks - small_blocks) / extra:.2f} allocations, "
          f"{(large_octets - small_octets) / extra:.1f} octets")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "tamsevo-map"))
    parser.add_argument("--baseline", help="an older tamsevo-map binary, measured alike")
    parser.add_argument("--domain", default=dnslab.WWW)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args(argv)
    if shutil.which("valgrind") is None:
        print("valgrind is not installed", file=sys.stderr)
        return 1
    binaries = {"tamsevo-map": os.path.abspath(args.binary)}
    if args.baseline:
        binaries["baseline"] = os.path.abspath(args.baseline)
    with dnslab.KnotLab() as lab:
        print(f"{args.domain} over UDP at -r 0 -j {PARALLEL}, DHAT totals, median of {args.runs}; "
              f"per lookup: the difference over the {LARGE[1] - SMALL[1]:,} extra lookups")
        for name, binary in binaries.items():
            measure(name, binary, args.domain, lab.port, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
