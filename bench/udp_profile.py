#!/usr/bin/env python3
"""Profile of one UDP sweep beside one kdig process sending the same 676 client-subnet queries.

Starts the Knot lab on loopback and runs, through the same wrapper (the private mount namespace
of lab/sandbox.py under GNU time, as bench/bench.py does):
  - `true`, the wrapper's own cost, taken off every other figure;
  - tamsevo -u www.example.test -d 127.0.0.1:PORT -p 0;
  - kdig with all 676 queries (+subnet each) in one process.
The three alternate, run for run. Printed for each: median CPU ms (user+sys from wait4) and wall
ms with the wrapper's medians taken off, their spread (min..max), and the ratios to kdig per run.

With --counts, also figures that load does not change much, each the median of --count-runs
runs, the wrapper's counts taken off: context switches and CPU migrations (perf stat), system
calls by name (strace -c -f) and user-space instructions (valgrind --tool=callgrind; threads
run one at a time under it, so only the instruction count is meaningful).

    python3 bench/udp_profile.py [--binary build/tamsevo] [--baseline OLD_BINARY] [--runs 7]
                                 [--counts]

--baseline adds a second tamsevo binary to every alternation (rows "baseline"), so that a change
is compared with what it replaces under the same load.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "lab"))

import dnslab  # noqa: E402
import sandbox  # noqa: E402

TIME = "/usr/bin/time"


def tamsevo_argv(binary: str, port: int) -> list[str]:
    return [binary, "-u", dnslab.WWW, "-d", f"127.0.0.1:{port}", "-p", "0"]


def kdig_argv(kdig: str, port: int) -> list[str]:
    argv = [kdig, "@127.0.0.1", "-p", str(port), "+noall", "+answer", "+time=2", "+retry=0"]
    for a, b in dnslab.GRID:
        argv += [dnslab.WWW, "A", f"+subnet={dnslab.subnet_text(a, b)}"]
    return argv


def spawn(argv: list[str], cwd: str, out) -> int:
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
        (os.POSIX_SPAWN_DUP2, out.fileno(), 2),
    ]
    return os.posix_spawnp("env", ["env", "-C", cwd, *argv], os.environ, file_actions=actions)


def timed_run(argv: list[str], check) -> tuple[float, float]:
    """Runs argv in the sandbox under GNU time in a fresh folder; gives wall and CPU seconds."""
    work = tempfile.mkdtemp(prefix="tamsevo-udp-profile-")
    try:
        wrapped = [TIME, "-f", "%M", "-o", os.path.join(work, "rss"), "--",
                   *sandbox.command(argv, sandbox.write_resolv_conf(work))]
        with open(os.path.join(work, "out"), "w+b") as out:
            start = time.perf_counter()
            pid = spawn(wrapped, work, out)
            _, status, usage = os.wait4(pid, 0)
            wall = time.perf_counter() - start
            out.seek(0)
            text = out.read().decode("utf-8", errors="replace")
        if os.waitstatus_to_exitcode(status) != 0 or not check(text):
            raise RuntimeError(f"{argv[0]} failed:\n{text[-1500:]}")
        return wall, usage.ru_utime + usage.ru_stime
    finally:
        shutil.rmtree(work, ignore_errors=True)


def counted_run(tool: list[str], argv: list[str], parse) -> dict[str, float]:
    """Runs argv in the sandbox under a counting tool that writes to a file; gives its parse."""
    work = tempfile.mkdtemp(prefix="tamsevo-udp-profile-")
    try:
        report = os.path.join(work, "report")
        full = [a.replace("{REPORT}", report) for a in tool] + argv
        with open(os.path.join(work, "out"), "w+b") as out:
            pid = spawn(sandbox.command(full, sandbox.write_resolv_conf(work)), work, out)
            _, status, _ = os.wait4(pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                out.seek(0)
                raise RuntimeError(f"{tool[0]} {argv[0]} failed:\n{out.read()[-1500:]!r}")
        return parse(report)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def parse_perf(path: str) -> dict[str, float]:
    counts = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) > 2 and fields[0].replace(".", "").isdigit():
                counts[fields[2]] = float(fields[0])
    return counts


def parse_strace(path: str) -> dict[str, float]:
    counts = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = float(fields[3])
    counts["all"] = sum(counts.values())
    return counts


def parse_callgrind(path: str) -> dict[str, float]:
    total = 0
    for name in os.listdir(os.path.dirname(path)):
        if name.startswith("report"):
            with open(os.path.join(os.path.dirname(path), name), encoding="utf-8") as f:
                for line in f:
                    if line.startswith("summary:") or line.startswith("totals:"):
                        total += int(line.split()[1])
                        break
    return {"instructions": float(total)}


def median_counts(runs: int, once) -> dict[str, float]:
    samples = [once() for _ in range(runs)]
    keys = sorted({k for s in samples for k in s})
    return {k: statistics.median(s.get(k, 0.0) for s in samples) for k in keys}


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "tamsevo"))
    parser.add_argument("--kdig", default="kdig")
    parser.add_argument("--baseline", help="an older tamsevo binary, measured alike")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--counts", action="store_true")
    parser.add_argument("--count-runs", type=int, default=3)
    args = parser.parse_args(argv)
    binary = os.path.abspath(args.binary)
    expected = "".join(f"{a}\n" for a in dnslab.expected_report(dnslab.WWW, 4))
    expected = f"{expected}\nECH: true\n\n"

    with dnslab.KnotLab() as lab:
        programs = {
            "true": (["true"], lambda text: True),
            "tamsevo": (tamsevo_argv(binary, lab.port), lambda text: text.endswith(expected)),
            "kdig": (kdig_argv(args.kdig, lab.port),
                     lambda text: text.count("\tA\t") == len(dnslab.GRID)),
        }
        if args.baseline:
            programs["baseline"] = (tamsevo_argv(os.path.abspath(args.baseline), lab.port),
                                    programs["tamsevo"][1])
        measured = [name for name in programs if name != "true"]
        samples: dict[str, list[tuple[float, float]]] = {name: [] for name in programs}
        for _ in range(args.runs):
            for name, (command, check) in programs.items():
                samples[name].append(timed_run(command, check))
        print(f"load {os.getloadavg()[0]:.2f}; {args.runs} alternating runs; wrapper cost "
              f"taken off (median of `true`)")
        wrapper_wall = statistics.median(w for w, _ in samples["true"])
        wrapper_cpu = statistics.median(c for _, c in samples["true"])
        print(f"  wrapper: wall {wrapper_wall * 1000:.1f} ms, CPU {wrapper_cpu * 1000:.1f} ms")
        net = {name: [(w - wrapper_wall, c - wrapper_cpu) for w, c in samples[name]]
               for name in measured}
        for name, runs in net.items():
            walls = [w * 1000 for w, _ in runs]
            cpus = [c * 1000 for _, c in runs]
            print(f"  {name:<8} CPU ms median {statistics.median(cpus):6.1f} "
                  f"({min(cpus):.1f}..{max(cpus):.1f}); wall ms median "
                  f"{statistics.median(walls):6.1f} ({min(walls):.1f}..{max(walls):.1f})")
        for name in measured:
            if name == "kdig":
                continue
            cpu_ratios = [t[1] / k[1] for t, k in zip(net[name], net["kdig"])]
            wall_ratios = [t[0] / k[0] for t, k in zip(net[name], net["kdig"])]
            print(f"  {name}/kdig per run: CPU " + " ".join(f"{r:.2f}" for r in cpu_ratios) +
                  f" (median {statistics.median(cpu_ratios):.2f}, max {max(cpu_ratios):.2f}); "
                  "wall " + " ".join(f"{r:.2f}" for r in wall_ratios) +
                  f" (median {statistics.median(wall_ratios):.2f}, max {max(wall_ratios):.2f})")

        if not args.counts:
            return 0
        tools = {
            "perf": (["perf", "stat", "-x,", "-o", "{REPORT}", "-e",
                      "task-clock,context-switches,cpu-migrations,page-faults", "--"],
                     parse_perf),
            "strace": (["strace", "-f", "-c", "-o", "{REPORT}", "--"], parse_strace),
            "callgrind": (["valgrind", "--tool=callgrind", "--callgrind-out-file={REPORT}.%p",
                           "--"], parse_callgrind),
        }
        for tool, (prefix, parse) in tools.items():
            if shutil.which(prefix[0]) is None:
                print(f"  {tool}: not installed")
                continue
            counts = {name: median_counts(args.count_runs,
                                          lambda: counted_run(prefix, command, parse))
                      for name, (command, _) in programs.items()}
            print(f"  {tool} (median of {args.count_runs}, `true` taken off):")
            keys = sorted({k for name in measured for k in counts[name]},
                          key=lambda k: -counts["tamsevo"].get(k, 0))
            for key in keys:
                figures = "".join(
                    f"   {name} {counts[name].get(key, 0) - counts['true'].get(key, 0):>13,.0f}"
                    for name in measured)
                print(f"    {key:<20}{figures}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
