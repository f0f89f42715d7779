"""Full sweeps against the Knot lab: every grid subnet gets its own tailored answer, so the
collection and the report are checked exactly against the lab's data."""

import dataclasses
import os
import subprocess

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab


@dataclasses.dataclass
class Case:
    name: str
    version: int
    ech: bool  # whether the name's HTTPS answer carries an ech parameter


class SweepTest(e2e.TamsevoCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = dnslab.KnotLab().start()
        cls.udp = f"127.0.0.1:{cls.lab.port}"

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def test_full_sweep_over_each_plain_transport(self):
        port = self.lab.port
        for resolver in (f"127.0.0.1:{port}", f"tcp://127.0.0.1:{port}", f"[::1]:{port}"):
            with self.subTest(resolver=resolver), e2e.WorkFolder() as cwd:
                args = ["-u", dnslab.WWW, "-d", resolver, "-p", "0"]
                run = e2e.run_tamsevo(args, cwd)
                self.assertSweepRun(run, dnslab.WWW, 4, ech=True, exact_probe=True)

    def test_versions_and_names(self):
        cases = [
            Case(dnslab.WWW, 6, True),  # AAAA report, canonical and IPv4-mapped texts
            Case(dnslab.WWW, 5, True),  # A queries, nothing collected
            Case(dnslab.ALIAS, 4, False),  # CNAME in front: the empty text is collected
            Case(dnslab.ALIAS, 6, False),
        ]
        for case in cases:
            with self.subTest(case=case), e2e.WorkFolder() as cwd:
                args = ["-u", case.name, "-d", self.udp, "-v", str(case.version), "-p", "0"]
                run = e2e.run_tamsevo(args, cwd)
                self.assertSweepRun(run, case.name, case.version, case.ech)
                if case.version == 5:
                    self.assertTrue(run.stdout.endswith("\n" + e2e.NO_IPS), run.stdout[-300:])
                if case.name == dnslab.ALIAS:
                    self.assertIn(f"\n{e2e.HEADER_RULE}\n\n\n", run.stdout)
                    self.assertProbeThroughCname(run.lines()[6])

    def assertProbeThroughCname(self, line: str) -> None:
        reply = e2e.probe_json(line)
        answers = reply["Answer"]
        self.assertEqual([a["Hdr"]["Rrtype"] for a in answers], [5, 65], line)
        self.assertEqual(answers[0]["Hdr"]["Name"], f"{dnslab.ALIAS}.")
        self.assertEqual(answers[0]["Target"], f"{dnslab.EDGE}.")
        self.assertEqual(answers[1]["Hdr"]["Name"], f"{dnslab.EDGE}.")
        self.assertEqual(answers[1]["Value"], [{"Alpn": dnslab.HTTPS_RECORDS[dnslab.EDGE].alpn}])

    def test_quiet_run_writes_the_file_alone(self):
        with e2e.WorkFolder() as cwd:
            args = ["-q", "-u", dnslab.WWW, "-d", self.udp, "-p", "0"]
            run = e2e.run_tamsevo(args, cwd)
            self.assertEqual(run.stdout, "")
            self.assertIsNotNone(run.log)
            as_console = dataclasses.replace(run, stdout=run.log)
            self.assertSweepRun(as_console, dnslab.WWW, 4, ech=True, exact_probe=True)

    def test_a_console_that_fails_leaves_the_whole_log_to_the_file(self):
        # Standard output on a full device fails from the first line; piped into `head -1`, it
        # fails once head has read its line and gone. Either way the log file holds the whole
        # run, the report included, as a normal run's console shows it.
        for console in ("/dev/full", "head -1"):
            with self.subTest(console=console), e2e.WorkFolder() as cwd:
                args = ["-u", dnslab.WWW, "-d", self.udp, "-p", "0"]
                head = None
                if console == "head -1":
                    reader, writer = os.pipe()
                    head = subprocess.Popen(["head", "-1"], stdin=reader, stdout=subprocess.PIPE)
                    os.close(reader)
                else:
                    writer = os.open(console, os.O_WRONLY)
                try:
                    proc = e2e.start_tamsevo(args, cwd, stdout=writer)
                finally:
                    os.close(writer)
                try:
                    run = e2e.collect(args, proc, cwd, e2e.RUN_TIMEOUT)
                finally:
                    # head ends at its first line, or when the run's end closes the pipe.
                    shown, _ = head.communicate(timeout=e2e.WAIT_LIMIT) if head else (b"", b"")
                if head is not None:
                    self.assertRegex(shown.decode(), "^" + e2e.LOG_CREATED.pattern + "\n$")
                self.assertIsNotNone(run.log)
                as_console = dataclasses.replace(run, stdout=run.log)
                self.assertSweepRun(as_console, dnslab.WWW, 4, ech=True, exact_probe=True)


if __name__ == "__main__":
    e2e.main()
