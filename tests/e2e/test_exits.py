"""The early ends of a run: termination signals during the sweep, and what the run does with
an entry named logfile.log that an earlier run (or someone else) left behind."""

import dataclasses
import os
import re
import signal
import stat
import time

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

INTERRUPT_TAIL = "\nSignal catched: interrupt\n" + e2e.NO_IPS + "\nExiting with an interrupt...\n"
DEFAULT_HEADER = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
WAIT_LIMIT = 30.0


@dataclasses.dataclass
class SignalCase:
    signals: list  # sent one right after the other


SIGNAL_CASES = [
    SignalCase([signal.SIGINT]),
    SignalCase([signal.SIGTERM]),
    SignalCase([signal.SIGQUIT]),
    SignalCase([signal.SIGHUP]),
    SignalCase([signal.SIGINT, signal.SIGINT]),  # absorbed: still one interrupt exit
]


@dataclasses.dataclass
class LeftOver:
    label: str
    make: callable  # makes the entry named logfile.log in the given folder
    replaced: bool  # whether the run replaces it and goes on


def stale_file(cwd, mode=0o644):
    path = os.path.join(cwd, "logfile.log")
    with open(path, "w", encoding="ascii") as f:
        f.write("stale line of an earlier run\n")
    os.chmod(path, mode)


def folder(cwd, content=False):
    os.mkdir(os.path.join(cwd, "logfile.log"))
    if content:
        with open(os.path.join(cwd, "logfile.log", "keep"), "w", encoding="ascii") as f:
            f.write("kept\n")


LEFT_OVERS = [
    LeftOver("stale file", stale_file, True),
    LeftOver("read-only file", lambda cwd: stale_file(cwd, stat.S_IRUSR | stat.S_IRGRP), True),
    LeftOver("empty folder", folder, True),
    LeftOver("folder with a file", lambda cwd: folder(cwd, content=True), False),
]


def wait_for_request_line(cwd: str, proc) -> None:
    """Waits (bounded) until the log shows the sweep's first request."""
    deadline = time.monotonic() + WAIT_LIMIT
    path = os.path.join(cwd, "logfile.log")
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                if "\nRequesting with subnet '" in f.read():
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    raise AssertionError("the sweep did not start")


class ExitTest(e2e.TamsevoCase):
    def setUp(self):
        self.fake = fake_resolver.FakeResolverProcess("answer", a=["192.0.2.55"]).start()
        self.addCleanup(self.fake.cleanup)
        self.resolver = f"127.0.0.1:{self.fake.port}"

    def test_signal_during_the_sweep(self):
        for case in SIGNAL_CASES:
            names = "+".join(signal.Signals(s).name for s in case.signals)
            with self.subTest(signals=names), e2e.WorkFolder() as cwd:
                # A pause of 20 ms stretches the sweep to about 19 s: the signal lands inside.
                args = ["-u", dnslab.WWW, "-d", self.resolver, "-p", "20"]
                proc = e2e.start_tamsevo(args, cwd)
                try:
                    wait_for_request_line(cwd, proc)
                    for sig in case.signals:
                        proc.send_signal(sig)
                except BaseException:
                    proc.kill()
                    proc.communicate(timeout=WAIT_LIMIT)
                    raise
                run = e2e.collect(args, proc, cwd, WAIT_LIMIT)
                self.assertEqual(run.status, 1, run.stdout[-1000:])
                self.assertEqual(run.stderr, "")
                self.assertLogMirrorsStdout(run)
                rest = self.assertStartup(run)
                requests = [l for l in rest if l.startswith("Requesting with subnet '")]
                self.assertGreater(len(requests), 0)
                self.assertLess(len(requests), len(dnslab.GRID))
                self.assertEqual(requests, e2e.requesting_lines()[: len(requests)])
                # Lookups may still start while the exit runs: their request lines are whole
                # lines between the exit's messages, so without them the tail is exact.
                others = [l for l in rest if not l.startswith("Requesting with subnet '")]
                self.assertTrue(others[0].startswith(e2e.PROBE_PREFIX), others[0])
                self.assertEqual("\n".join(others[1:]) + "\n", INTERRUPT_TAIL)

    def test_left_over_logfile_entry(self):
        for case in LEFT_OVERS:
            with self.subTest(entry=case.label), e2e.WorkFolder() as cwd:
                case.make(cwd)
                args = ["-u", dnslab.WWW, "-d", self.resolver, "-r", "-1", "-p", "0"]
                run = e2e.run_tamsevo(args, cwd)
                if case.replaced:
                    self.assertEqual(run.status, 0, run.stderr)
                    self.assertEqual(run.stderr, "")
                    self.assertLogMirrorsStdout(run)
                    self.assertStartup(run)
                    mode = os.stat(os.path.join(cwd, "logfile.log")).st_mode
                    self.assertTrue(mode & stat.S_IWUSR, "new log file is writable")
                else:
                    self.assertCriticalLogError(run, cwd)
        self.fake.stop()
        self.assertEqual(self.fake.received(), [])

    def assertCriticalLogError(self, run: e2e.Run, cwd: str) -> None:
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stdout, "")
        reason = ("can't initialize log: can't remove a file 'logfile.log': "
                  "remove logfile.log: directory not empty")
        messages = [f"\nCritical error: {reason}\n", e2e.NO_IPS, "\nExiting with an error...\n"]
        pattern = "".join(DEFAULT_HEADER + re.escape(m) for m in messages)
        self.assertIsNotNone(re.fullmatch(pattern, run.stderr), run.stderr)
        self.assertTrue(os.path.isfile(os.path.join(cwd, "logfile.log", "keep")))


if __name__ == "__main__":
    e2e.main()
