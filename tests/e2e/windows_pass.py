"""The Windows build's pass under Wine: the cases that depend on the platform, each run with the
Windows binary and, where the outcome must equal the Linux build's, with the Linux binary on the
same lab servers. Reports and run logs are compared line for line, the first line (the creation
time) and message IDs aside, and the lines of one batch of lookups in any order.

    python3 tests/e2e/windows_pass.py --binary build-windows/tamsevo.exe \\
        --linux-binary build/tamsevo --source . [unittest args]

The console events other than Ctrl+C (Ctrl+Break, close, log-off, shut-down) cannot be sent
under Wine; their mapping to signals is a unit test of the Windows unit-test programs.
"""

import argparse
import dataclasses
import os
import re
import signal
import socket
import sys
import unittest

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

import dnscryptlab
import quiclab
import stamps
import test_exits
import test_quic_sweep
import test_sweep
import test_system_resolver
import tls_fault_server
import tlslab

USER = test_quic_sweep.USER  # caddy's credentials
PASSWORD = test_quic_sweep.PASSWORD
WAIT_LIMIT = 60.0  # Wine's start-up comes first
MESSAGE_ID = re.compile(r'"Id":\d+')
USAGE = re.compile(r"^Usage of .*:$", re.M)
LOOPBACK_INDEX = socket.if_nametoindex("lo")


def canonical_log(text: str, name: str = dnslab.WWW, version: int = 4) -> list[str]:
    """A complete sweep's log without its first line, message IDs set to 0, and each batch's
    answer lines (a repeat with its "Duplicate found!") sorted, so that two runs of the same
    sweep give the same list however their lookups finished."""
    lines = MESSAGE_ID.sub('"Id":0', text).split("\n")[1:]
    start = 6 + len(dnslab.GRID)  # start-up lines, probe line, requests
    entries = []
    i = start
    while i < len(lines) and lines[i] != "":
        if i + 1 < len(lines) and lines[i + 1] == "Duplicate found!":
            entries.append(lines[i] + "\n" + lines[i + 1])
            i += 2
        else:
            entries.append(lines[i])
            i += 1
    batches = []
    for a in dnslab.GRID_OCTETS:
        size = sum(len(dnslab.expected_answers(name, version, a, b)) for b in dnslab.GRID_OCTETS)
        batches.append(sorted(entries[:size]))
        entries = entries[size:]
    return lines[:start] + [e for b in batches for e in b] + entries + lines[i:]


@dataclasses.dataclass
class Sweep:
    label: str
    resolver: callable  # gives the -d value from the test class
    version: int = 4
    trusted: bool = True
    extra: list = dataclasses.field(default_factory=list)


SWEEPS = [
    Sweep("UDP", lambda t: f"127.0.0.1:{t.knot.port}"),
    Sweep("TCP", lambda t: f"tcp://127.0.0.1:{t.knot.port}"),
    Sweep("UDP over ::1, AAAA", lambda t: f"[::1]:{t.knot.port}", 6),
    Sweep("DoT", lambda t: t.dnsdist.dot),
    Sweep("DoH h2", lambda t: t.dnsdist.doh),
    Sweep("DoH HTTP/1.1", lambda t: t.http11.address),
    Sweep("HTTP/3", lambda t: t.caddy.h3),
    Sweep("DoQ ngtcp2", lambda t: t.doq.quic),
    Sweep("DoQ quiche", lambda t: t.matrix.quic),
    Sweep("DNSCrypt", lambda t: t.dnscrypt.stamp()),
    Sweep("plain stamp", lambda t: stamps.plain_stamp(f"127.0.0.1:{t.knot.port}")),
    Sweep("DoT stamp, pinned",
          lambda t: stamps.dot_stamp("127.0.0.1", f"localhost:{t.dnsdist.dot_port}", [t.pin])),
    Sweep("DoH stamp, pinned",
          lambda t: stamps.doh_stamp("127.0.0.1", f"localhost:{t.dnsdist.doh_port}",
                                     tlslab.DOH_PATH, [t.pin])),
    Sweep("DoQ stamp", lambda t: stamps.doq_stamp("127.0.0.1", f"localhost:{t.doq.port}")),
    # A zone on an address that is not link-local: the loopback interface by its index, which
    # Wine takes from Linux (Wine's interface names are not Linux's).
    Sweep("UDP over ::1 with a zone", lambda t: f"[::1%{LOOPBACK_INDEX}]:{t.knot.port}"),
    Sweep("DoT over ::1 with a zone",
          lambda t: f"tls://[::1%25{LOOPBACK_INDEX}]:{t.dnsdist.dot_port}"),
    # The trust store does not know the test CA: only -s lets this through.
    Sweep("DoT, -s without the test CA", lambda t: t.dnsdist.dot, trusted=False, extra=["-s"]),
    Sweep("DoH h2, -s without the test CA", lambda t: t.dnsdist.doh, trusted=False,
          extra=["-s"]),
]


class WindowsSweepTest(test_quic_sweep.QuicSweepTest):
    """The QUIC sweep's lab (Knot, dnsdist, caddy, the ngtcp2 and quiche DoQ servers), the
    scripted HTTP/1.1 DoH server and dnsdist's DNSCrypt."""

    LAB_PREFIX = "tamsevo-windows-"

    @classmethod
    def start_labs(cls, labs: e2e.Labs) -> None:
        super().start_labs(labs)
        cls.pin = stamps.certificate_hash(cls.certs.server)
        cls.http11 = labs.start(tls_fault_server.TlsFaultServerProcess(
            "doh", "answer", cls.certs.server, cls.certs.key, cls.knot.port))
        provider = dnscryptlab.make_provider(os.path.join(labs.folder, "dnscrypt"))
        cls.dnscrypt = labs.start(dnscryptlab.DnsCryptLab(cls.knot.port, provider))

    def run_both(self, args: list[str], trust: str | None) -> tuple[e2e.Run, e2e.Run]:
        """The run of the Windows build, then the Linux build's run of the same arguments."""
        with e2e.WorkFolder() as cwd:
            windows = e2e.run_tamsevo(args, cwd, trust=trust)
        with e2e.WorkFolder() as cwd:
            linux = e2e.run_tamsevo(args, cwd, trust=trust, binary=e2e.LINUX_BINARY)
        return windows, linux

    def test_sweeps_equal_the_linux_build(self):
        for case in SWEEPS:
            with self.subTest(case=case.label):
                args = ["-u", dnslab.WWW, "-d", case.resolver(self), "-p", "0", "-t", "10",
                        "-v", str(case.version), *case.extra]
                windows, linux = self.run_both(args, self.certs.bundle if case.trusted else None)
                self.assertSweepRun(windows, dnslab.WWW, case.version, ech=True)
                self.assertSweepRun(linux, dnslab.WWW, case.version, ech=True)
                self.assertEqual(canonical_log(windows.log, dnslab.WWW, case.version),
                                 canonical_log(linux.log, dnslab.WWW, case.version))

    def test_unknown_ca_refused(self):
        # HTTP/3 and DNS over QUIC: test_certificate_refused.
        for address in (self.dnsdist.dot, self.dnsdist.doh):
            with self.subTest(address=address):
                args = ["-u", dnslab.WWW, "-d", address, "-p", "0", "-r", "0", "-t", "10"]
                windows, linux = self.run_both(args, None)
                failures = [l for l in windows.lines() if l.startswith(e2e.KnotLabCase.FAILURE)]
                self.assertEqual(len(failures), 1 + len(dnslab.GRID), windows.stdout[-1500:])
                for line in failures:
                    self.assertIn("Error in the certificate verification: ", line)
                self.assertTrue(windows.stdout.endswith("\n" + e2e.NO_IPS), windows.stdout[-500:])
                self.assertEqual(windows.status, linux.status)

    def test_password_never_shown(self):
        for address in (f"https://{USER}:{PASSWORD}@127.0.0.1:{self.http11.port}/dns-query",
                        f"h3://{USER}:{PASSWORD}@127.0.0.1:{self.caddy.https_port}"
                        f"{quiclab.PRIVATE_PATH}"):
            with self.subTest(address=address.split(":", 1)[0]), e2e.WorkFolder() as cwd:
                self.caddy.warm_credentials()
                args = ["-u", dnslab.WWW, "-d", address, "-p", "0", "-t", "10"]
                run = e2e.run_tamsevo(args, cwd, trust=self.certs.bundle)
                self.assertNotIn(PASSWORD, run.stdout + run.stderr + (run.log or ""))
                shown = [a.replace(f":{PASSWORD}@", ":xxxxx@") for a in args]
                self.assertSweepRun(dataclasses.replace(run, args=shown), dnslab.WWW, 4,
                                    ech=True)


@dataclasses.dataclass
class CommandLine:
    args: list
    status: int


COMMAND_LINES = [
    CommandLine(["-h"], 0),
    CommandLine(["-?"], 0),
    CommandLine(["-x"], 2),
    CommandLine(["-t", "x"], 2),
    CommandLine(["-r"], 2),  # no value
]


class WindowsCommandLineTest(e2e.TamsevoCase):
    def test_help_and_errors_equal_the_linux_build(self):
        for case in COMMAND_LINES:
            with self.subTest(args=case.args):
                args = ["-d", "127.0.0.1:9", *case.args]
                runs = []
                for binary in (e2e.BINARY, e2e.LINUX_BINARY):
                    with e2e.WorkFolder() as cwd:
                        runs.append(e2e.run_tamsevo(args, cwd, binary=binary))
                windows, linux = runs
                self.assertEqual(windows.status, case.status, windows.stderr)
                self.assertEqual(linux.status, case.status, linux.stderr)
                # The example line names the program by its base name, tamsevo.exe on Windows.
                self.assertEqual(windows.stdout, linux.stdout.replace(
                    "EXAMPLE: tamsevo ", f"EXAMPLE: {os.path.basename(e2e.BINARY)} "))
                self.assertEqual(USAGE.sub("Usage:", windows.stderr),
                                 USAGE.sub("Usage:", linux.stderr))
                self.assertIsNone(windows.log)


class WindowsMapTest(e2e.TamsevoCase):
    """tamsevo-map.exe beside the Linux build's tamsevo-map on the Knot lab: the same records (the
    time of each exchange aside) and the same picture (its date aside)."""

    @classmethod
    def setUpClass(cls):
        cls.lab = dnslab.KnotLab().start()

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def test_records_and_picture_equal_the_linux_build(self):
        binaries = [os.path.join(os.path.dirname(b), name) for b, name in
                    ((e2e.BINARY, "tamsevo-map.exe"), (e2e.LINUX_BINARY, "tamsevo-map"))]
        for scheme in ("", "tcp://"):
            with self.subTest(scheme=scheme):
                outputs = []
                for binary in binaries:
                    with e2e.WorkFolder() as cwd:
                        args = ["-r", "0", "-f", "csv", "--svg", "map.svg", dnslab.MAP]
                        run = e2e.run_map(args, f"{scheme}127.0.0.1:{self.lab.port}", cwd,
                                          binary=binary)
                        self.assertEqual((run.status, run.stderr), (0, ""), binary)
                        with open(os.path.join(cwd, "map.svg"), encoding="utf-8") as f:
                            svg = f.read()
                    rows = [line.split(",") for line in run.stdout.split("\n")]
                    # The header and 676 records: the time of each exchange (ms) aside.
                    self.assertEqual(len(rows), 678, run.stdout[-500:])
                    ms = rows[0].index("ms")
                    outputs.append(([r[:ms] + r[ms + 1:] for r in rows],
                                    re.sub(r" \u00b7 \d{4}-\d\d-\d\d \d\d:\d\d[^<]*<", "<", svg)))
                self.assertEqual(outputs[0][0], outputs[1][0])
                self.assertEqual(outputs[0][1], outputs[1][1])


class WindowsQuietTest(test_sweep.SweepTest):
    """-q under Wine: the file holds the whole run, the console nothing."""


class WindowsSystemResolverTest(test_system_resolver.SystemResolverTest):
    """Without -d: the first DNS server of the adapters that Wine builds from the namespace's
    resolv.conf."""


class WindowsInterruptTest(test_exits.ExitTest):
    """Ctrl+C (SIGINT to the process Wine runs the .exe in) during the probe and mid-sweep."""

    def test_interrupt_mid_sweep(self):
        for mode in ("subnet", "silent"):
            with self.subTest(mode=mode), e2e.WorkFolder() as cwd:
                fake = fake_resolver.FakeResolverProcess(mode).start()
                self.addCleanup(fake.cleanup)
                limits = ["-t", "1", "-r", "0"] if mode == "silent" else ["-t", "5"]
                args = ["-u", dnslab.WWW, "-d", f"127.0.0.1:{fake.port}", "-p", "20", *limits]
                wait = test_exits.SECOND_BATCH if mode == "subnet" else \
                    "\nRequesting with subnet '"
                run = self.interrupted(args, cwd, wait)
                fake.stop()
                self.check_interrupted(run, mode)

    def test_interrupt_during_the_probe(self):
        # The probe's first attempts time out against a silent resolver; the interrupt comes
        # while it waits for its next one.
        fake = fake_resolver.FakeResolverProcess("silent").start()
        self.addCleanup(fake.cleanup)
        with e2e.WorkFolder() as cwd:
            args = ["-u", dnslab.WWW, "-d", f"127.0.0.1:{fake.port}", "-t", "1", "-r", "50"]
            run = self.interrupted(args, cwd, "(attempts left 49)")
        fake.stop()
        self.assertEqual(run.status, 1, run.stdout[-1000:])
        self.assertEqual(run.stderr, "")
        self.assertLogMirrorsStdout(run)
        rest = self.assertStartup(run)
        self.assertNotIn("Requesting with subnet", run.stdout)
        others = [l for l in rest if not l.startswith(("Can't make DNS request", "ERROR "))]
        self.assertEqual("\n".join(others) + "\n",
                         "\nSignal catched: interrupt\n" + e2e.NO_IPS +
                         "\nExiting with an interrupt...\n")

    def interrupted(self, args: list[str], cwd: str, wait: str) -> e2e.Run:
        """Starts the run, sends SIGINT once the log shows wait, and collects the run."""
        proc = e2e.start_tamsevo(args, cwd)
        try:
            e2e.wait_for_log(cwd, proc, wait, limit=WAIT_LIMIT)
            proc.send_signal(signal.SIGINT)
        except BaseException:
            proc.kill()
            proc.communicate(timeout=WAIT_LIMIT)
            raise
        return e2e.collect(args, proc, cwd, WAIT_LIMIT)


# Of the reused classes, only these tests: the others are the Linux pass's.
SELECTED = [
    (WindowsCommandLineTest, None),
    (WindowsSweepTest, ["test_sweeps_equal_the_linux_build", "test_unknown_ca_refused",
                        "test_certificate_refused", "test_password_never_shown"]),
    (WindowsQuietTest, ["test_quiet_run_writes_the_file_alone"]),
    (WindowsSystemResolverTest, None),
    (WindowsInterruptTest, ["test_interrupt_mid_sweep", "test_interrupt_during_the_probe"]),
    (WindowsMapTest, None),
]


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    for cls, names in SELECTED:
        suite.addTests(loader.loadTestsFromTestCase(cls) if names is None else
                       [cls(name) for name in names])
    return suite


def main() -> None:
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--linux-binary", required=True)
    args, rest = parser.parse_known_args()
    e2e.LINUX_BINARY = os.path.abspath(args.linux_binary)
    sys.argv = [sys.argv[0], *rest]
    e2e.main()


if __name__ == "__main__":
    main()
