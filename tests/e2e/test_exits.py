"""The early ends of a run: termination signals during the sweep, and what the run does with
an entry named logfile.log that an earlier run (or someone else) left behind."""

import dataclasses
import os
import re
import signal
import stat

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

DEFAULT_HEADER = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
WAIT_LIMIT = 30.0


@dataclasses.dataclass
class SignalCase:
    signals: list  # sent one right after the other
    mode: str = "subnet"  # of the fake resolver: "subnet" answers each grid subnet its own way


SIGNAL_CASES = [
    SignalCase([signal.SIGINT]),
    SignalCase([signal.SIGTERM]),
    SignalCase([signal.SIGQUIT]),
    SignalCase([signal.SIGHUP]),
    SignalCase([signal.SIGINT, signal.SIGINT]),  # absorbed: still one interrupt exit
    SignalCase([signal.SIGINT], "silent"),  # no answer yet: the report for no addresses
]
# The first request of the second batch: once it is logged, the first batch has ended and every
# answer of it is in the replies.
SECOND_BATCH = f"\nRequesting with subnet '{dnslab.subnet_text(10, 0)}'\n"


@dataclasses.dataclass
class LeftOver:
    label: str
    make: callable  # makes the entry named logfile.log in the first folder; may use the second,
    # a folder outside the working one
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


def link(cwd, outside, target_text=None):
    """logfile.log as a link to a path outside the working folder: dangling, or to a file."""
    target = os.path.join(outside, "target")
    if target_text is not None:
        with open(target, "w", encoding="ascii") as f:
            f.write(target_text)
    os.symlink(target, os.path.join(cwd, "logfile.log"))


def entries_under(folder_path):
    """Every entry under a folder, with a file's text or None for a folder."""
    entries = {}
    for root, dirs, files in os.walk(folder_path):
        for name in dirs:
            entries[os.path.join(root, name)] = None
        for name in files:
            with open(os.path.join(root, name), encoding="ascii") as f:
                entries[os.path.join(root, name)] = f.read()
    return entries


LEFT_OVERS = [
    LeftOver("stale file", lambda cwd, _: stale_file(cwd), True),
    LeftOver("read-only file",
             lambda cwd, _: stale_file(cwd, stat.S_IRUSR | stat.S_IRGRP), True),
    LeftOver("empty folder", lambda cwd, _: folder(cwd), True),
    LeftOver("folder with a file", lambda cwd, _: folder(cwd, content=True), False),
    LeftOver("dangling link", link, True),
    LeftOver("link to a file", lambda cwd, outside: link(cwd, outside, "not the log\n"), True),
]




class ExitTest(e2e.TamsevoCase):
    def setUp(self):
        self.fake = fake_resolver.FakeResolverProcess("answer", a=["192.0.2.55"]).start()
        self.addCleanup(self.fake.cleanup)
        self.resolver = f"127.0.0.1:{self.fake.port}"

    def test_signal_during_the_sweep(self):
        for case in SIGNAL_CASES:
            names = "+".join(signal.Signals(s).name for s in case.signals)
            with self.subTest(signals=names, mode=case.mode), e2e.WorkFolder() as cwd:
                fake = fake_resolver.FakeResolverProcess(case.mode).start()
                self.addCleanup(fake.cleanup)
                # A pause of 20 ms stretches the sweep to about 19 s: the signal lands inside.
                # Silent, every attempt takes two periods of -t: the first lookups are still
                # waiting when the signal comes.
                limits = ["-t", "1", "-r", "0"] if case.mode == "silent" else ["-t", "5"]
                args = ["-u", dnslab.WWW, "-d", f"127.0.0.1:{fake.port}", "-p", "20", *limits]
                proc = e2e.start_tamsevo(args, cwd)
                try:
                    e2e.wait_for_log(cwd, proc, SECOND_BATCH if case.mode == "subnet" else
                                     "\nRequesting with subnet '", limit=WAIT_LIMIT)
                    for sig in case.signals:
                        proc.send_signal(sig)
                except BaseException:
                    proc.kill()
                    proc.communicate(timeout=WAIT_LIMIT)
                    raise
                finally:
                    run = e2e.collect(args, proc, cwd, WAIT_LIMIT)
                    fake.stop()
                self.check_interrupted(run, case.mode)

    def check_interrupted(self, run: e2e.Run, mode: str) -> None:
        self.assertEqual(run.status, 1, run.stdout[-1000:])
        self.assertEqual(run.stderr, "")
        self.assertLogMirrorsStdout(run)
        rest = self.assertStartup(run)
        requests = [l for l in rest if l.startswith("Requesting with subnet '")]
        self.assertGreater(len(requests), 0)
        self.assertLess(len(requests), len(dnslab.GRID))
        self.assertEqual(requests, e2e.requesting_lines()[: len(requests)])
        # Lookups may still start or fail while the exit runs: their lines are whole lines
        # between the exit's messages, so without them the tail is exact.
        others = [l for l in rest if not l.startswith(("Requesting with subnet '", "ERROR ",
                                                        "Can't make DNS request",
                                                        "can't make DNS request"))]
        if mode == "silent":
            self.assertEqual("\n".join(others) + "\n",
                             "\nSignal catched: interrupt\n" + e2e.NO_IPS +
                             "\nExiting with an interrupt...\n")
            return
        self.assertTrue(others[0].startswith(e2e.PROBE_PREFIX), others[0])
        # The report lists what the lookups had found: every answer of the first batch, and
        # nothing that a requested subnet did not get; sorted byte-wise, each once.
        self.assertEqual(others[1:5], ["", "Signal catched: interrupt", "", e2e.HEADER_RULE])
        self.assertEqual(others[-5:], ["", "ECH: false", "", "", "Exiting with an interrupt..."])
        listed = others[6:-5]
        self.assertEqual(listed, sorted(set(listed), key=lambda t: t.encode()))
        requested = {l.split("'")[1] for l in requests}
        answers = {fake_resolver.good_address(s, 1) for s in requested}
        first_batch = {fake_resolver.good_address(dnslab.subnet_text(0, b), 1)
                       for b in dnslab.GRID_OCTETS}
        self.assertLessEqual(first_batch, set(listed))
        self.assertLessEqual(set(listed), answers)

    def test_left_over_logfile_entry(self):
        for case in LEFT_OVERS:
            with self.subTest(entry=case.label), e2e.WorkFolder() as cwd, \
                    e2e.WorkFolder() as outside:
                case.make(cwd, outside)
                outside_before = entries_under(outside)
                args = ["-u", dnslab.WWW, "-d", self.resolver, "-r", "-1", "-p", "0"]
                run = e2e.run_tamsevo(args, cwd)
                # A link is removed, never followed: what it pointed to stays as it was.
                self.assertEqual(entries_under(outside), outside_before)
                if case.replaced:
                    self.assertEqual(run.status, 0, run.stderr)
                    self.assertEqual(run.stderr, "")
                    self.assertLogMirrorsStdout(run)
                    self.assertStartup(run)
                    mode = os.lstat(os.path.join(cwd, "logfile.log")).st_mode
                    self.assertTrue(stat.S_ISREG(mode), "new log file is a regular file")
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
