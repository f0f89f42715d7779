#!/usr/bin/env python3
"""Benchmark: a full Tamsevo sweep against the Knot lab, beside kdig sending the same queries.

Starts the lab on loopback, with dnsdist in front of it for the encrypted transports, then
measures, over several runs each:
  - tamsevo -p 0 over UDP (-d 127.0.0.1:PORT) and over TCP (-d tcp://127.0.0.1:PORT);
  - one kdig process sending all 676 client-subnet queries (each with its own +subnet);
  - 676 kdig processes, one query each, 26 at a time (as the sweep's batches);
  - tamsevo -p 0 over DNS over TLS and DNS over HTTPS to dnsdist, over DNS over QUIC to the
    lab's ngtcp2 DoQ server and over HTTP/3 to caddy (in front of dnsdist), verifying each
    certificate against the machine's trust store with the test CA appended (put over the
    system's bundle in a private mount namespace, as in the end-to-end tests);
  - tamsevo -p 0 over DNSCrypt to dnsdist (a DNS stamp; es-version 2), each lookup fetching and
    verifying the certificate, then one sealed query;
  - the reference for those, the floor of "one client per lookup": one Python process
    (bench/tls_reference.py) that makes 677 fresh TLS connections in a row, with the same
    trust store loaded once, and sends one query on each (DNS over TLS, and a DoH GET);
  - one kdig process sending the 676 queries over +tls and +https-get (it reads the trust
    store again for every query, so it is no floor).
For each: median wall time, median CPU time (user+sys of the process and its children, from
wait4), their spread (lowest to highest run), CPU time per query, and peak RSS (the largest
child's maximum resident set, as GNU time reports it). Every measured process runs under GNU
time and, but for the reference loops, in the same private mount namespace (lab/sandbox.py,
which tamsevo must always run in). That wrapper's own cost is measured as a run of `true`
through it (with and without the trust-store mount, each alternating with the rows that use
it), and its median wall and CPU time is taken off every run of every row, once per wrapped
process (wall: once per process in a row's chain of processes run one after the other), so
the figures are the programs' own. Prints the wrapper's cost, a table, the ratios of one UDP
sweep to the single kdig process, and the targets.

    python3 bench/bench.py [--binary build/tamsevo] [--runs 5]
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

import dnscryptlab  # noqa: E402
import dnslab  # noqa: E402
import quiclab  # noqa: E402
import sandbox  # noqa: E402
import tlslab  # noqa: E402

BATCH = 26
TARGET_UDP_CPU_RATIO = 1.2
# No single run's UDP CPU ratio above this.
TARGET_UDP_CPU_RUN_RATIO = 1.5
TARGET_UDP_WALL_RATIO = 1.0
TARGET_TLS_CPU_RATIO = 1.3
TARGET_TLS_WALL_RATIO = 0.7
TARGET_QUIC_RATIO = 1.5
TARGET_RSS_MIB = 20.0
TARGET_DNSCRYPT_RATIO = 2.0
TIME = "/usr/bin/time"
LOOKUPS = 1 + len(dnslab.GRID)  # a sweep's lookups and its probe


WRAPPER = "wrapper: true"
WRAPPER_TRUST = "wrapper with trust mount: true"


class Sample:
    """One measured run: wall seconds, CPU seconds of its children, peak RSS in KiB."""

    def __init__(self, wall: float, cpu: float, rss_kib: int):
        self.wall = wall
        self.cpu = cpu
        self.rss_kib = rss_kib


class Wrapped:
    """How a row's runs went through the namespace wrapper: which variant, how many wrapped
    processes per run, and how many of them ran one after the other."""

    def __init__(self, variant: str, processes: int = 1, chain: int = 1):
        self.variant = variant
        self.processes = processes
        self.chain = chain


class Child:
    """A measured process: started through GNU time, which reports its peak RSS."""

    def __init__(self, argv: list[str], cwd: str, stdout, stats_folder: str):
        fd, self.stats = tempfile.mkstemp(dir=stats_folder, suffix=".rss")
        os.close(fd)
        out = stdout.fileno()
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_DUP2, out, 1),
            (os.POSIX_SPAWN_DUP2, out, 2),
        ]
        # A child of this Python process inherits its peak RSS through the spawn, so the peak
        # comes from GNU time, whose own small image is what its child starts from.
        wrapped = ["env", "-C", cwd, TIME, "-f", "%M", "-o", self.stats, "--", *argv]
        self.pid = os.posix_spawnp("env", wrapped, os.environ, file_actions=actions)

    def reap(self) -> tuple[int, float, int]:
        """Waits for the process; gives its exit status, CPU seconds (user+sys) and peak RSS
        in KiB."""
        _, status, usage = os.wait4(self.pid, 0)
        with open(self.stats, encoding="ascii") as f:
            rss = int(f.read().split()[-1])
        os.unlink(self.stats)
        return os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime, rss


def run_wrapped(argv: list[str], trust: str | None) -> tuple[int, Sample, str]:
    """argv through the namespace wrapper in a fresh working folder; gives its exit status, its
    sample and its output."""
    work = tempfile.mkdtemp(prefix="tamsevo-bench-")
    try:
        out_path = os.path.join(work, "stdout.txt")
        conf = sandbox.write_resolv_conf(work)
        with open(out_path, "wb") as out:
            start = time.perf_counter()
            child = Child(sandbox.command(argv, conf, trust), work, out, work)
            status, cpu, rss = child.reap()
            wall = time.perf_counter() - start
        with open(out_path, encoding="utf-8", errors="replace") as f:
            return status, Sample(wall, cpu, rss), f.read()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_wrapper(trust: str | None = None) -> Sample:
    """The wrapper's own cost: `true` run exactly as a tamsevo run is."""
    status, sample, text = run_wrapped(["true"], trust)
    if status != 0:
        raise RuntimeError(f"true through the wrapper failed (status {status}):\n{text}")
    return sample


def run_tamsevo(binary: str, resolver: str, expected: str, trust: str | None = None,
                launcher: list[str] = ()) -> Sample:
    """One sweep at -p 0 that must answer every lookup; with launcher, the command that starts
    the binary (scripts/windows/wine-run.sh for the Windows build)."""
    status, sample, text = run_wrapped([*launcher, binary, "-u", dnslab.WWW, "-d", resolver,
                                        "-p", "0"], trust)
    # Every lookup must be answered in the end: a final failure loses one.
    if status != 0 or not text.endswith(expected) or "can't make DNS request" in text:
        raise RuntimeError(f"tamsevo run over {resolver} failed (status {status}):\n"
                           f"{text[-1500:]}")
    return sample


def kdig_query_args(a: int, b: int) -> list[str]:
    return [dnslab.WWW, "A", f"+subnet={dnslab.subnet_text(a, b)}"]


def check_kdig_output(text: str, expected_answers: int) -> None:
    answers = sum(1 for line in text.splitlines()
                  if line.startswith(f"{dnslab.WWW}.") and "\tA\t" in line)
    if answers != expected_answers:
        raise RuntimeError(f"kdig got {answers} answers, expected {expected_answers}:\n"
                           f"{text[-1500:]}")


def sandboxed(argv: list[str], folder: str) -> list[str]:
    """argv in the private mount namespace that every tamsevo run gets, so a kdig process pays
    the same start-up as the sweep it is compared with."""
    return sandbox.command(argv, sandbox.write_resolv_conf(folder))


def run_kdig_single(kdig: str, port: int, transport: list[str] = ()) -> Sample:
    argv = [kdig, "@127.0.0.1", "-p", str(port), "+noall", "+answer", "+time=2", "+retry=0",
            *transport]
    for a, b in dnslab.GRID:
        argv += kdig_query_args(a, b)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryDirectory() as stats:
        start = time.perf_counter()
        status, cpu, rss = Child(sandboxed(argv, stats), ROOT, out, stats).reap()
        wall = time.perf_counter() - start
        out.seek(0)
        text = out.read().decode("utf-8", errors="replace")
    if status != 0:
        raise RuntimeError(f"kdig failed with status {status}:\n{text[-1500:]}")
    check_kdig_output(text, len(dnslab.GRID))
    return Sample(wall, cpu, rss)


def run_kdig_batches(kdig: str, port: int) -> Sample:
    base = [kdig, "@127.0.0.1", "-p", str(port), "+noall", "+answer", "+time=2", "+retry=0"]
    cpu_total = 0.0
    rss_peak = 0
    with tempfile.TemporaryFile() as out, tempfile.TemporaryDirectory() as stats:
        start = time.perf_counter()
        for first in range(0, len(dnslab.GRID), BATCH):
            children = [Child(sandboxed(base + kdig_query_args(a, b), stats), ROOT, out, stats)
                        for a, b in dnslab.GRID[first : first + BATCH]]
            for child in children:
                status, cpu, rss = child.reap()
                if status != 0:
                    raise RuntimeError(f"a kdig process failed with status {status}")
                cpu_total += cpu
                rss_peak = max(rss_peak, rss)
        wall = time.perf_counter() - start
        out.seek(0)
        check_kdig_output(out.read().decode("utf-8", errors="replace"), len(dnslab.GRID))
    return Sample(wall, cpu_total, rss_peak)


def run_reference(kind: str, port: int, cafile: str) -> Sample:
    """The reference loop of bench/tls_reference.py, measured like every other process."""
    argv = [sys.executable, os.path.join(ROOT, "bench", "tls_reference.py"), kind, str(port),
            cafile, str(LOOKUPS)]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryDirectory() as stats:
        start = time.perf_counter()
        status, cpu, rss = Child(argv, ROOT, out, stats).reap()
        wall = time.perf_counter() - start
        out.seek(0)
        text = out.read().decode("utf-8", errors="replace")
    if status != 0:
        raise RuntimeError(f"the {kind} reference loop failed with status {status}:\n"
                           f"{text[-1500:]}")
    return Sample(wall, cpu, rss)


def measure(label: str, runs: int, once) -> tuple[str, list[Sample]]:
    samples = []
    for _ in range(runs):
        samples.append(once())
    print(f"  measured {label}: {runs} runs", flush=True)
    return label, samples


def measure_alternating(runs: int, pairs: list) -> list[tuple[str, list[Sample]]]:
    """Runs each (label, once) of pairs in turn, runs times over, so that a tamsevo sweep and
    its reference see the same load of a shared machine; gives one row per label."""
    samples: dict[str, list[Sample]] = {label: [] for label, _ in pairs}
    for _ in range(runs):
        for label, once in pairs:
            samples[label].append(once())
    for label, _ in pairs:
        print(f"  measured {label}: {runs} runs", flush=True)
    return list(samples.items())


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "tamsevo"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--kdig", default="kdig")
    args = parser.parse_args(argv)
    binary = os.path.abspath(args.binary)
    if not os.access(TIME, os.X_OK):
        print(f"bench: {TIME} missing (bash scripts/install-deps.sh installs it)", file=sys.stderr)
        return 2
    if not os.access(binary, os.X_OK):
        print(f"bench: no tamsevo binary at {binary} (build first: bash scripts/build.sh)",
              file=sys.stderr)
        return 2

    expected = "".join(f"{a}\n" for a in dnslab.expected_report(dnslab.WWW, 4))
    expected = f"{expected}\nECH: true\n\n"
    folder = tempfile.mkdtemp(prefix="tamsevo-bench-certs-")
    doq_server = os.path.join(os.path.dirname(binary), "tamsevo_doq_server")
    try:
        certs = tlslab.make_certificates(folder)
        provider = dnscryptlab.make_provider(os.path.join(folder, "dnscrypt"))
        with dnslab.KnotLab() as lab, tlslab.DnsdistLab(lab.port, certs) as front, \
                dnscryptlab.DnsCryptLab(lab.port, provider) as crypt, \
                quiclab.CaddyLab(front.http_port, certs, "bench", "bench-Pa55") as caddy, \
                quiclab.DoqServer(doq_server, lab.port, certs) as doq:
            rows, wrapping = measure_all(args, binary, expected, lab, front, certs, crypt,
                                         caddy, doq)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report(rows, wrapping)
    return 0


def measure_all(args, binary: str, expected: str, lab: dnslab.KnotLab,
                front: tlslab.DnsdistLab, certs: tlslab.Certificates,
                crypt: dnscryptlab.DnsCryptLab, caddy: quiclab.CaddyLab,
                doq: quiclab.DoqServer) -> tuple[list, dict]:
    """Gives the rows (label, samples) and, per label, how its runs were wrapped (None for the
    reference loops, which run without the wrapper)."""
    port = lab.port
    print(f"bench: Knot lab on 127.0.0.1/::1 port {port} (pid {lab.pid}), dnsdist in front "
          f"(pid {front.pid}); {len(dnslab.GRID)} client-subnet queries per run, {args.runs} "
          f"runs each", flush=True)
    bundle = certs.bundle
    # DNSCrypt is set against UDP, so it takes its turn beside the UDP and kdig runs; the
    # wrapper's cost is measured in turn with the rows it is taken off.
    udp_kdig_crypt = measure_alternating(args.runs, [
        (WRAPPER, run_wrapper),
        ("tamsevo -p 0, UDP", lambda: run_tamsevo(binary, f"127.0.0.1:{port}", expected)),
        ("kdig, 1 process", lambda: run_kdig_single(args.kdig, port)),
        ("tamsevo -p 0, DNSCrypt (dnsdist)",
         lambda: run_tamsevo(binary, crypt.stamp(), expected)),
    ])
    encrypted = measure_alternating(args.runs, [
        (WRAPPER_TRUST, lambda: run_wrapper(bundle)),
        ("tamsevo -p 0, DoT (dnsdist)",
         lambda: run_tamsevo(binary, front.dot, expected, bundle)),
        ("reference loop, DoT (Python)",
         lambda: run_reference("dot", front.dot_port, bundle)),
        ("tamsevo -p 0, DoH (dnsdist)",
         lambda: run_tamsevo(binary, front.doh, expected, bundle)),
        ("reference loop, DoH (Python)",
         lambda: run_reference("doh", front.doh_port, bundle)),
        ("tamsevo -p 0, DoQ (ngtcp2)",
         lambda: run_tamsevo(binary, doq.quic, expected, bundle)),
        ("tamsevo -p 0, h3 (caddy)",
         lambda: run_tamsevo(binary, caddy.h3, expected, bundle)),
    ])
    batches = f"kdig, {len(dnslab.GRID)} processes by {BATCH}"
    rows = [
        *udp_kdig_crypt[:2],
        measure("tamsevo -p 0, TCP", args.runs,
                lambda: run_tamsevo(binary, f"tcp://127.0.0.1:{port}", expected)),
        udp_kdig_crypt[2],
        measure(batches, args.runs, lambda: run_kdig_batches(args.kdig, port)),
        *encrypted,
        udp_kdig_crypt[3],
        measure("kdig +tls, 1 process", args.runs,
                lambda: run_kdig_single(args.kdig, front.dot_port, [f"+tls-ca={bundle}"])),
        measure("kdig +https-get, 1 process", args.runs,
                lambda: run_kdig_single(args.kdig, front.doh_port,
                                        [f"+tls-ca={bundle}", "+https-get"])),
    ]
    # Every run goes through the plain wrapper, but the sweeps that verify certificates go
    # through the one that also mounts the bundle, and the reference loops through none.
    wrapping = {label: Wrapped(WRAPPER) for label, _ in rows}
    for label, _ in encrypted:
        wrapping[label] = Wrapped(WRAPPER_TRUST) if label.startswith("tamsevo") else None
    wrapping[WRAPPER] = None
    wrapping[batches] = Wrapped(WRAPPER, len(dnslab.GRID), len(dnslab.GRID) // BATCH)
    return rows, wrapping


def report_udp_ratios(rows: list) -> None:
    """The UDP sweep against the single kdig process, run for run (their runs alternate, so run
    i of each saw about the same load), and the medians of those ratios."""
    samples = dict(rows)
    pairs = list(zip(samples["tamsevo -p 0, UDP"], samples["kdig, 1 process"]))
    cpu = [t.cpu / k.cpu for t, k in pairs]
    wall = [t.wall / k.wall for t, k in pairs]
    print("tamsevo -p 0 over UDP / one kdig process, per run, the wrapper taken off: CPU " +
          " ".join(f"{r:.2f}" for r in cpu) + "; wall " + " ".join(f"{r:.2f}" for r in wall))
    cpu_ratio, wall_ratio = statistics.median(cpu), statistics.median(wall)
    print(f"target: UDP CPU within {TARGET_UDP_CPU_RATIO}x of one kdig process: median "
          f"{cpu_ratio:.2f}x -> {'met' if cpu_ratio <= TARGET_UDP_CPU_RATIO else 'MISSED'}")
    print(f"target: no run's UDP CPU above {TARGET_UDP_CPU_RUN_RATIO}x of kdig's: highest "
          f"{max(cpu):.2f}x -> {'met' if max(cpu) <= TARGET_UDP_CPU_RUN_RATIO else 'MISSED'}")
    print(f"target: UDP wall time at most {TARGET_UDP_WALL_RATIO}x of one kdig process: median "
          f"{wall_ratio:.2f}x -> {'met' if wall_ratio <= TARGET_UDP_WALL_RATIO else 'MISSED'}")


def wrapper_taken_off(rows: list, wrapping: dict) -> tuple[list, dict]:
    """The rows with the wrapper's median wall and CPU time taken off each run, the wrapper
    rows left out; and the wrapper's medians, (wall, CPU) seconds by variant."""
    samples = dict(rows)
    costs = {variant: (statistics.median(s.wall for s in samples[variant]),
                       statistics.median(s.cpu for s in samples[variant]))
             for variant in (WRAPPER, WRAPPER_TRUST)}
    net = []
    for label, runs in rows:
        if label in costs:
            continue
        how = wrapping[label]
        if how is None:
            net.append((label, runs))
            continue
        wall, cpu = costs[how.variant]
        net.append((label, [Sample(s.wall - how.chain * wall, s.cpu - how.processes * cpu,
                                   s.rss_kib) for s in runs]))
    return net, costs


def spread(values: list[float]) -> str:
    """Lowest to highest, in ms."""
    return f"{min(values) * 1000:.1f}-{max(values) * 1000:.1f}"


def report(rows: list, wrapping: dict) -> None:
    print()
    print(f"Trust store of the encrypted rows: the machine's bundle with the test CA appended; "
          f"each tamsevo DoT/DoH run alternates with its reference loop's. Load: "
          f"{os.getloadavg()[0]:.2f} (1 min) at the end.")
    samples = dict(rows)
    for variant in (WRAPPER, WRAPPER_TRUST):
        runs = samples[variant]
        print(f"namespace {variant} (taken off every wrapped run): wall "
              f"{statistics.median(s.wall for s in runs) * 1000:.1f} ms "
              f"({spread([s.wall for s in runs])}), CPU "
              f"{statistics.median(s.cpu for s in runs) * 1000:.1f} ms "
              f"({spread([s.cpu for s in runs])})")
    rows, _ = wrapper_taken_off(rows, wrapping)
    print(f"{'what (wrapper taken off)':<32} {'wall ms':>8} {'wall low-high':>15} "
          f"{'CPU ms':>8} {'CPU low-high':>15} {'CPU ms per lookup':>18} {'peak RSS MiB':>13}")
    medians = {}
    for label, runs in rows:
        wall = statistics.median(s.wall for s in runs) * 1000
        cpu = statistics.median(s.cpu for s in runs) * 1000
        rss = max(s.rss_kib for s in runs) / 1024
        per_lookup = cpu / (LOOKUPS if label.startswith(("tamsevo", "reference"))
                            else len(dnslab.GRID))
        medians[label] = (wall, cpu, rss, per_lookup)
        rss_text = f"{rss:.1f}" if rss else "-"
        print(f"{label:<32} {wall:>8.1f} {spread([s.wall for s in runs]):>15} {cpu:>8.1f} "
              f"{spread([s.cpu for s in runs]):>15} {per_lookup:>18.3f} {rss_text:>13}")

    print()
    report_udp_ratios(rows)
    for kind in ("DoT", "DoH"):
        wall, cpu = medians[f"tamsevo -p 0, {kind} (dnsdist)"][:2]
        ref_wall, ref_cpu = medians[f"reference loop, {kind} (Python)"][:2]
        cpu_ratio, wall_ratio = cpu / ref_cpu, wall / ref_wall
        print(f"target: tamsevo {kind} CPU within {TARGET_TLS_CPU_RATIO}x of the reference loop: "
              f"{cpu:.0f} ms vs {ref_cpu:.0f} ms = {cpu_ratio:.2f}x -> "
              f"{'met' if cpu_ratio <= TARGET_TLS_CPU_RATIO else 'MISSED'}")
        print(f"target: tamsevo {kind} wall time at most {TARGET_TLS_WALL_RATIO}x the reference "
              f"loop's: {wall:.0f} ms vs {ref_wall:.0f} ms = {wall_ratio:.2f}x -> "
              f"{'met' if wall_ratio <= TARGET_TLS_WALL_RATIO else 'MISSED'}")
    udp_lookup = medians["tamsevo -p 0, UDP"][3]
    crypt_lookup = medians["tamsevo -p 0, DNSCrypt (dnsdist)"][3]
    ratio = crypt_lookup / udp_lookup
    print(f"target: tamsevo DNSCrypt CPU per lookup within {TARGET_DNSCRYPT_RATIO}x of plain "
          f"UDP's: {crypt_lookup:.3f} ms vs {udp_lookup:.3f} ms = {ratio:.2f}x -> "
          f"{'met' if ratio <= TARGET_DNSCRYPT_RATIO else 'MISSED'}")
    dot = medians["tamsevo -p 0, DoT (dnsdist)"][3]
    for label in ("tamsevo -p 0, DoQ (ngtcp2)", "tamsevo -p 0, h3 (caddy)"):
        lookup = medians[label][3]
        ratio = lookup / dot
        print(f"target: {label[len('tamsevo -p 0, '):]} CPU per lookup within {TARGET_QUIC_RATIO}x of "
              f"DoT's: {lookup:.3f} ms vs {dot:.3f} ms = {ratio:.2f}x -> "
              f"{'met' if ratio <= TARGET_QUIC_RATIO else 'MISSED'}")
    peak = max(medians[label][2] for label in medians if label.startswith("tamsevo"))
    print(f"target: tamsevo peak RSS under {TARGET_RSS_MIB:.0f} MiB (every transport): "
          f"{peak:.1f} MiB -> {'met' if peak < TARGET_RSS_MIB else 'MISSED'}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
