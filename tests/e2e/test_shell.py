"""What the user's shell may do with the console: a reader that has gone, a console that takes
nothing more, closed standard descriptors. None of them may kill the run, keep an interrupt from
ending it, or corrupt the log file."""

import fcntl
import os
import signal
import subprocess
import time

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

FAKE_A = "192.0.2.55"
LOOKUPS = 1 + len(dnslab.GRID)
F_SETPIPE_SZ = 1031  # fcntl command of Linux
WAIT_LIMIT = 30.0  # generous: the interrupt exit itself takes about a second at most
REQUEST_PREFIX = "Requesting with subnet '"


def closed_pipe() -> int:
    """The write end of a pipe whose reader has gone."""
    reader, writer = os.pipe()
    os.close(reader)
    return writer


def wait_for(proc: subprocess.Popen, timeout: float) -> int:
    """The exit status of proc; kills it and fails when it does not end within timeout."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
        raise AssertionError(f"tamsevo did not end within {timeout} s")


def wait_until_stalled(cwd: str, proc: subprocess.Popen) -> None:
    """Waits (bounded) until the sweep has started and the log file has stopped growing: the run
    is blocked on a console that takes nothing more."""
    deadline = time.monotonic() + WAIT_LIMIT
    last, steady = None, 0
    while time.monotonic() < deadline and proc.poll() is None:
        log = e2e.read_log(cwd) or ""
        steady = steady + 1 if log == last and REQUEST_PREFIX in log else 0
        if steady >= 5:
            return
        last = log
        time.sleep(0.2)
    raise AssertionError("the run did not stall on the full console")


class ShellTest(e2e.TamsevoCase):
    def setUp(self):
        self.fake = fake_resolver.FakeResolverProcess("answer", a=[FAKE_A]).start()
        self.addCleanup(self.fake.cleanup)
        self.resolver = f"127.0.0.1:{self.fake.port}"
        self.sweep = ["-u", dnslab.WWW, "-d", self.resolver, "-p", "0"]

    def test_a_reader_that_has_gone_ends_nothing(self):
        # Writes fail with EPIPE and are ignored: the sweep runs to its end, help and command-line
        # errors end with their own statuses.
        cases = [("sweep", self.sweep, 0), ("-?", ["-?", "-d", self.resolver], 0),
                 ("-h", ["-h", "-d", self.resolver], 0), ("error", ["-x", "-d", self.resolver], 2)]
        for label, args, status in cases:
            with self.subTest(case=label), e2e.WorkFolder() as cwd:
                out, err = closed_pipe(), closed_pipe()
                try:
                    proc = e2e.start_tamsevo(args, cwd, stdout=out, stderr=err)
                finally:
                    os.close(out)
                    os.close(err)
                self.assertEqual(wait_for(proc, e2e.RUN_TIMEOUT), status)
        self.fake.stop()
        self.assertEqual(len(self.fake.received()), LOOKUPS, "the sweep ran to its end")

    def test_interrupt_while_the_console_blocks(self):
        # A console pipe of one page that nobody reads stalls the sweep; the interrupt still ends
        # the run, and the log file gets every line of the exit.
        tail = ("\nSignal catched: interrupt\n" + e2e.report_text([FAKE_A], False) +
                "\nExiting with an interrupt...\n")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), e2e.WorkFolder() as cwd:
                reader, writer = os.pipe()
                fcntl.fcntl(writer, F_SETPIPE_SZ, 4096)
                try:
                    proc = e2e.start_tamsevo(self.sweep, cwd, stdout=writer,
                                             stderr=subprocess.DEVNULL)
                finally:
                    os.close(writer)
                try:
                    wait_until_stalled(cwd, proc)
                    proc.send_signal(sig)
                    status = wait_for(proc, WAIT_LIMIT)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait(timeout=10)
                    os.close(reader)
                log = e2e.read_log(cwd)
                self.assertEqual(status, 1)
                requests = [l for l in log.split("\n") if l.startswith(REQUEST_PREFIX)]
                self.assertLess(len(requests), len(dnslab.GRID), "the sweep stalled")
                # Three batches of a page of lines have ended: their answers are in the report.
                self.assertTrue(log.endswith(tail), log[-600:])

    def test_closed_standard_descriptors(self):
        # The log file never takes the place of a standard stream: every line once.
        for closed in ([1], [0, 1, 2]):
            with self.subTest(closed=closed), e2e.WorkFolder() as cwd:
                proc = e2e.start_tamsevo(self.sweep, cwd, stdout=None, stderr=None,
                                         preexec_fn=lambda: [os.close(fd) for fd in closed])
                self.assertEqual(wait_for(proc, e2e.RUN_TIMEOUT), 0)
                log = e2e.read_log(cwd)
                self.assertIsNotNone(log)
                run = e2e.Run(self.sweep, 0, log, "", log, cwd)
                rest = self.assertStartup(run)
                self.assertEqual([l for l in rest if l.startswith(REQUEST_PREFIX)],
                                 e2e.requesting_lines())
                self.assertEqual(log.count(e2e.HEADER_RULE), 1)
                self.assertTrue(log.endswith(e2e.report_text([FAKE_A], False)), log[-500:])


if __name__ == "__main__":
    e2e.main()
