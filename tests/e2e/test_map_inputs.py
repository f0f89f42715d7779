"""tamsevo-map's inputs and outputs as a user meets them: every input checked before a single
query, usage errors that name the input, the EDNS size offered, -j within the descriptor limit,
records on a terminal shared with the progress line, and a pipe whose reader goes away."""

from __future__ import annotations

import os
import pty
import select
import subprocess
import time

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

import test_map  # noqa: E402  (the record readers of the map's own script)

ANSWER = "192.0.2.55"


class InputTest(test_map.MapCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = fake_resolver.FakeResolverProcess("answer", a=[ANSWER]).start()
        cls.resolver = f"127.0.0.1:{cls.fake.port}"

    @classmethod
    def tearDownClass(cls):
        cls.fake.cleanup()

    def test_usage_errors_before_a_single_query(self):
        long_label = "a" * 64
        long_name = ".".join(["a" * 60] * 5)
        cases = [
            # (arguments before the domain, domain, resolver, words on standard error)
            ([], f"{long_label}.example.test", None, "a label of 64 octets (at most 63)"),
            ([], "a..example.test", None, "an empty label"),
            ([], ".www.example.test", None, "an empty label"),
            ([], long_name, None, "octets long in DNS form (at most 255)"),
            ([], "https://www.example.test/", None, "a URL, not a domain name"),
            # The resolver and the domain swapped: the domain is an address.
            ([], f"RESOLVER {dnslab.MAP}", "", "an address, not a domain name"),
            # A name that does not resolve (the namespace's resolver is on loopback).
            ([], f"{dnslab.MAP} nothere.test", "", "resolving hostname"),
            (["--svg", "/nonexistent/folder/map.svg"], dnslab.MAP, None,
             "creating /nonexistent/folder/map.svg"),
            (["--html", "/nonexistent/folder/map.html"], dnslab.MAP, None,
             "creating /nonexistent/folder/map.html"),
            (["-o", "same", "--svg", "same"], dnslab.MAP, None, "-o and --svg name one file"),
            (["-o", "./x/../same", "--html", "same"], dnslab.MAP, None,
             "-o and --html name one file"),
            (["-g", "@GRID"], dnslab.MAP, None, "line 2: 10.1.2.3/8 has host bits set"),
            (["-g", "@GRID"], dnslab.MAP, None, 'line 3: "\\x1b[31mred\\x1b[0m"'),
            (["-g", "10.1.0.0/8/16"], dnslab.MAP, None, "host bits set"),
            (["-r", "-1"], dnslab.MAP, None, "--rate"),
            (["--edns-size", "100"], dnslab.MAP, None, "--edns-size"),
        ]
        grids = {"line 2": "10.0.0.0/8\n10.1.2.3/8\n", "line 3": "10.0.0.0/8\n\n\x1b[31mred\x1b[0m\n"}
        for args, domain, resolver, words in cases:
            with self.subTest(args=args, domain=domain, resolver=resolver), \
                    e2e.WorkFolder() as cwd:
                if "@GRID" in args:
                    path = os.path.join(cwd, "grid.txt")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(grids[words.split(":")[0]])
                    args = [a.replace("@GRID", "@" + path) for a in args]
                os.makedirs(os.path.join(cwd, "x"), exist_ok=True)
                before = len(self.fake.received())
                # A resolver of "" is in the domain's words: the harness checks only the last.
                run = e2e.run_map([*args, *domain.replace("RESOLVER", self.resolver).split()],
                                  self.resolver if resolver is None else None, cwd)
                self.assertEqual((run.status, run.stdout), (2, ""), run.stderr)
                self.assertTrue(run.stderr.startswith("tamsevo-map: "), run.stderr)
                self.assertTrue(run.stderr.endswith("Run with --help for more information.\n"))
                self.assertIn(words, run.stderr)
                # A raw control character never reaches the terminal.
                self.assertNotIn("\x1b", run.stderr)
                self.assertEqual(len(self.fake.received()), before, "a query went out")

    def test_a_number_out_of_range_reads_plainly(self):
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["-r", "-1", dnslab.MAP], self.resolver, cwd)
        self.assertEqual(run.status, 2)
        self.assertEqual(run.stderr, 'tamsevo-map: --rate: takes a whole number from 0 to '
                                     '10000000, not "-1"\nRun with --help for more information.\n')

    def test_the_edns_size_offered(self):
        for args, size in (([], 1232), (["--edns-size", "4096"], 4096)):
            with self.subTest(args=args), e2e.WorkFolder() as cwd:
                before = len(self.fake.received())
                run = e2e.run_map([*args, "-g", "10.0.0.0/8/9", dnslab.MAP], self.resolver, cwd)
                self.assertEqual((run.status, run.stderr), (0, ""))
                # This run's queries, by their /9 subnets: a query of an earlier case's run that
                # ended with lookups in flight may reach the server late.
                sizes = [q["udpsize"] for q in self.fake.received()[before:]
                         if q.get("ecs") in ("10.0.0.0/9", "10.128.0.0/9")]
                self.assertEqual(set(sizes), {size})

    def test_parallel_lookups_fit_the_descriptor_limit(self):
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["-j", "1024", "-r", "0", "-g", "10.0.0.0/8/16", dnslab.MAP],
                              self.resolver, cwd, wrapper=["prlimit", "--nofile=200:200", "--"])
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.stderr, "tamsevo-map: -j 1024 lowered to 68: this process may open "
                                     "200 files at once\n")
        records = test_map.json_records(run.stdout)
        self.assertEqual(len(records), 256)
        self.assertTrue(all(r["answers"] == [ANSWER] for r in records))

    def test_running_out_of_descriptors_is_the_programs_failure(self):
        # A hard limit below what the program keeps for itself: -j is not lowered, sockets run
        # out, and the run stops with status 1 rather than blame the resolver. Over TCP each
        # lookup holds a connection of its own (over UDP they share one socket).
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["-j", "64", "-r", "0", "-g", "10.0.0.0/8/16", dnslab.MAP],
                              "tcp://" + self.resolver, cwd,
                              wrapper=["prlimit", "--nofile=40:40", "--"])
        self.assertEqual(run.status, 1, run.stdout[-500:])
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
        self.assertTrue(run.stderr.startswith(
            "tamsevo-map: this machine ran out of what a lookup needs: "), run.stderr)
        self.assertTrue(run.stderr.endswith("socket: too many open files\n"), run.stderr)

    def test_records_on_the_terminal_of_the_progress_line(self):
        # Standard output and standard error on one terminal: every line the terminal shows
        # from standard output is a whole record, never glued to the progress line.
        leader, follower = pty.openpty()
        args = ["-r", "150", "-g", "10.0.0.0/8/16", dnslab.MAP]
        with e2e.WorkFolder() as cwd:
            try:
                proc = e2e.start_map(args, self.resolver, cwd, stdout=follower, stderr=follower)
            finally:
                os.close(follower)
            shown = read_terminal(leader, proc)
            run = e2e.collect(args, proc, cwd, e2e.WAIT_LIMIT)
        self.assertEqual(run.status, 0)
        lines = terminal_lines(shown.decode("utf-8", errors="replace"))
        records = [line for line in lines if line.startswith("{")]
        self.assertEqual(len(test_map.json_records("\n".join(records))), 256)
        progress = [line for line in lines if not line.startswith("{")]
        self.assertTrue(progress, "no progress line was drawn")
        for line in progress:
            self.assertRegex(line, r"^\d+/256 subnets  \d+ q/s  0 failed( +\d+ s left)?$")
        self.assertGreater(shown.count(b"\r"), 3)

    def test_a_reader_that_goes_away_ends_the_run_quietly(self):
        # As `tamsevo-map ... | head -1`: the first record is read, then the pipe is closed.
        args = ["-r", "100", "-g", "10.0.0.0/8/16", dnslab.MAP]
        with e2e.WorkFolder() as cwd:
            proc = e2e.start_map(args, self.resolver, cwd)
            first = proc.stdout.readline()
            proc.stdout.close()
            proc.stdout = None
            run = e2e.collect(args, proc, cwd, e2e.WAIT_LIMIT)
        self.assertEqual(test_map.json_records(first.decode())[0]["subnet"], "10.0.0.0/16")
        self.assertEqual((run.status, run.stderr), (1, ""))


def read_terminal(leader: int, proc: subprocess.Popen) -> bytes:
    """Everything the program writes to the terminal, until it ends (bounded)."""
    shown = b""
    deadline = time.monotonic() + e2e.WAIT_LIMIT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([leader], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal's last writer has gone
                break
            if not chunk:
                break
            shown += chunk
        elif proc.poll() is not None:
            break
    os.close(leader)
    return shown


def terminal_lines(text: str) -> list[str]:
    """The lines a terminal shows for the text: a carriage return goes back to the line's start,
    and ESC [K erases from the cursor to the line's end."""
    lines = []
    for raw in text.replace("\r\n", "\n").split("\n"):
        line, cursor, i = [], 0, 0
        while i < len(raw):
            if raw.startswith("\x1b[K", i):
                del line[cursor:]
                i += 3
                continue
            if raw[i] == "\r":
                cursor = 0
            else:
                if cursor < len(line):
                    line[cursor] = raw[i]
                else:
                    line.append(raw[i])
                cursor += 1
            i += 1
        if line:
            lines.append("".join(line))
    return lines


if __name__ == "__main__":
    e2e.main()
