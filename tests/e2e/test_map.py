"""tamsevo-map against the lab: records of whole grids checked against the Knot lab's table of
answers and scopes, both output formats, pruning, IPv6 grids, a silent resolver, an interrupt
mid-grid and usage errors."""

from __future__ import annotations

import contextlib
import csv
import io
import ipaddress
import json
import os
import pty
import re
import select
import shutil
import signal
import tempfile
import time

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

import all_labs  # noqa: E402  (the lab folder is on the path through tamsevo_e2e)
import dnswire  # noqa: E402
import quiclab  # noqa: E402
import serving  # noqa: E402
import tls_fault_server  # noqa: E402
import tlslab  # noqa: E402
import udp_relay  # noqa: E402
import test_map_picture as pictures  # noqa: E402

FIELDS = ["domain", "resolver", "type", "subnet", "parent", "check", "agrees", "ecs", "echo",
          "scope", "rcode", "cname", "answers", "ttl", "attempts", "ms", "inferred", "error"]
LIST_FIELDS = ("cname", "answers")
COVERED_ROWS = (10, 20, 30, 40)  # the first octets of the lab's four /8s


def default_grid() -> list[str]:
    return [dnslab.subnet_text(a, b) for a, b in dnslab.GRID]


def grid_of(text: str) -> list[str]:
    """The subnets of a CIDR/LEN grid in grid order."""
    network, length = text.rsplit("/", 1)
    return [str(n) for n in ipaddress.ip_network(network).subnets(new_prefix=int(length))]


def json_records(text: str) -> list[dict]:
    records = []
    for line in text.splitlines():
        record = json.loads(line)
        if list(record) != FIELDS:
            raise AssertionError(f"fields out of order: {line}")
        records.append(record)
    return records


def csv_records(text: str) -> list[dict]:
    """CSV records in the JSON form: empty fields null, numbers as numbers, answers a list."""
    rows = list(csv.reader(io.StringIO(text, newline="")))
    if rows[0] != FIELDS:
        raise AssertionError(f"bad header {rows[0]}")
    records = []
    for row in rows[1:]:
        record = {k: (v if v != "" else None) for k, v in zip(FIELDS, row)}
        for key in ("scope", "ttl", "attempts", "ms"):
            if record[key] is not None:
                record[key] = int(record[key])
        for key in LIST_FIELDS:
            record[key] = record[key].split(" ") if record[key] else []
        if record["agrees"] is not None:
            record["agrees"] = record["agrees"] == "true"
        records.append(record)
    return records


class MapCase(e2e.TamsevoCase):
    def assertLabRecords(self, records: list[dict], subnets: list[str], version: int = 4,
                         asked_once: bool = True) -> None:
        """Every record answers as the lab's table says, in grid order; asked ones once."""
        self.assertEqual([r["subnet"] for r in records], subnets)
        for record in records:
            answers, scope, ttl = dnslab.map_expected(record["subnet"], version)
            want = {"rcode": "NOERROR", "answers": answers, "scope": scope, "ttl": ttl,
                    "ecs": "echoed", "cname": []}
            self.assertEqual({k: record[k] for k in want}, want, record)
            if record["inferred"] is None:
                self.assertEqual(record["error"], None, record)
                self.assertIsInstance(record["ms"], int, record)
                if asked_once:
                    self.assertEqual(record["attempts"], 1, record)


class PlainMapTest(pictures.PictureChecks, MapCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = dnslab.KnotLab().start()
        cls.udp = f"127.0.0.1:{cls.lab.port}"
        cls.folder = tempfile.mkdtemp(prefix="tamsevo-map-picture-")
        cls.keep = os.environ.get("TAMSEVO_PICTURES")

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def run_map(self, *args: str, resolver: str | None = None, cwd: str) -> e2e.Run:
        return e2e.run_map([*args, dnslab.MAP], resolver or self.udp, cwd)

    def test_default_grid_matches_the_lab_in_both_formats(self):
        with e2e.WorkFolder() as cwd:
            run = self.run_map("-r", "0", cwd=cwd)
            self.assertEqual((run.status, run.stderr), (0, ""))
            records = json_records(run.stdout)
            self.assertLabRecords(records, default_grid())
            self.assertEqual(len({tuple(r["answers"]) for r in records}), 5)
            self.assertIsNone(run.log)  # no logfile.log, unlike tamsevo

            out = os.path.join(cwd, "map.csv")
            run = self.run_map("-r", "0", "-f", "csv", "-o", out, cwd=cwd)
            self.assertEqual((run.status, run.stdout, run.stderr), (0, "", ""))
            with open(out, encoding="utf-8", newline="") as f:
                from_csv = csv_records(f.read())
            # The same data, but for the time each exchange took.
            strip = lambda rs: [{k: v for k, v in r.items() if k != "ms"} for r in rs]
            self.assertEqual(strip(from_csv), strip(records))
            self.assertTrue(all(isinstance(r["ms"], int) for r in from_csv))

    def test_the_picture_of_a_pruned_default_grid(self):
        with e2e.WorkFolder() as cwd:
            svg, page = os.path.join(cwd, "map.svg"), os.path.join(cwd, "map.html")
            run = self.run_map("-r", "0", "--prune", "--svg", svg, "--html", page, cwd=cwd)
            self.assertEqual((run.status, run.stderr), (0, ""))
            records = json_records(run.stdout)
            self.assertLabRecords(records, default_grid())

            root, cells, fills = self.parse_svg(svg)
            self.assertEqual(len(cells), len(records))
            texts = ["".join(t.itertext()) for t in root.iter(pictures.SVG + "text")]
            self.assertTrue(any(t.startswith(f"{dnslab.MAP} \u00b7 A \u00b7 ") for t in texts),
                            texts[:3])
            # The lab's five answer sets, each in a colour of its own; the cells that pruning
            # inferred are hatched.
            colour_of_set = self.assertCellsShowTheirSets(records, cells, fills,
                                                          self.render(svg))
            self.assertEqual(len(colour_of_set), 5)
            inferred = [r["inferred"] is not None for r in records]
            self.assertGreater(sum(inferred), 0)
            self.assertEqual([c.get("class").startswith("h") for c in cells], inferred)

            parser = pictures.PageParser()
            parser.feed(self.chromium(page, "--dump-dom").stdout)
            self.assertEqual([tip.split("\n")[0] for _, tip in parser.cells], default_grid())
            self.assertEqual(sorted(row[1] for row in parser.rows[1:]),
                             sorted({" ".join(r["answers"]) for r in records}))
            self.kept(page)

    def test_networks_inside_one_cidr_and_over_ipv6(self):
        cases = [
            ("10.0.0.0/8/16", "A", 4),
            ("2001:db8::/40/44", "AAAA", 6),  # a quarter inside the lab's /42
            ("0.0.0.0/0/4", "A", 4),
        ]
        for grid, qtype, version in cases:
            with self.subTest(grid=grid), e2e.WorkFolder() as cwd:
                run = self.run_map("-g", grid, "-t", qtype, cwd=cwd)
                self.assertEqual((run.status, run.stderr), (0, ""))
                self.assertLabRecords(json_records(run.stdout), grid_of(grid), version)

    def test_a_grid_from_a_file(self):
        with e2e.WorkFolder() as cwd:
            path = os.path.join(cwd, "grid.txt")
            with open(path, "w", encoding="ascii") as f:
                f.write("# two networks of the lab's and one outside\n20.1.0.0/16\n"
                        "\n2001:db8:1::/48  # inside the /42\n50.0.0.0/8\n")
            run = self.run_map("-g", "@" + path, cwd=cwd)
            self.assertEqual((run.status, run.stderr), (0, ""))
            self.assertLabRecords(json_records(run.stdout),
                                  ["20.1.0.0/16", "2001:db8:1::/48", "50.0.0.0/8"])

    def test_pruning_asks_each_of_the_labs_networks_once(self):
        with e2e.WorkFolder() as cwd:
            plain = json_records(self.run_map("-r", "0", cwd=cwd).stdout)
            run = self.run_map("-r", "0", "--prune", cwd=cwd)
            self.assertEqual((run.status, run.stderr), (0, ""))
            pruned = json_records(run.stdout)
            self.assertLabRecords(pruned, default_grid())
            self.assertEqual([r["answers"] for r in pruned], [r["answers"] for r in plain])
            asked = [r for r in pruned if r["inferred"] is None]
            inferred = [r for r in pruned if r["inferred"] is not None]
            self.assertEqual(len(asked), 676 - 4 * 25)
            for row in COVERED_ROWS:
                in_row = [r["subnet"] for r in asked if r["subnet"].startswith(f"{row}.")]
                self.assertEqual(len(in_row), 1, in_row)
                for record in inferred:
                    if record["subnet"].startswith(f"{row}."):
                        self.assertEqual(record["inferred"], in_row[0])
            for record in inferred:
                self.assertEqual((record["attempts"], record["ms"], record["error"]),
                                 (0, None, None))

    def test_usage_errors(self):
        cases = [
            (["-g", "10.0.0.0/16/8"], "LEN is shorter than the CIDR's prefix"),
            (["-g", "10.0.0.0/8/33"], "LEN is beyond 32"),
            (["-g", "0.0.0.0/0/21"], "more than 1048576 subnets"),
            (["-g", "@/nonexistent/grid"], "/nonexistent/grid"),
            (["-t", "MX"], "--type"),
            (["-f", "xml"], "--format"),
            (["-j", "0"], "--parallel"),
            (["--rate", "-5"], "--rate"),
            (["--no-such-option"], "--no-such-option"),
        ]
        for args, words in cases:
            with self.subTest(args=args), e2e.WorkFolder() as cwd:
                run = self.run_map(*args, cwd=cwd)
                self.assertEqual((run.status, run.stdout), (2, ""), run.stderr)
                self.assertIn(words, run.stderr)
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map([dnslab.MAP], "nosuch://127.0.0.1", cwd)
            self.assertEqual((run.status, run.stdout), (2, ""))
            self.assertIn("invalid resolver", run.stderr)
            # A password in an address that does not parse shows neither.
            run = e2e.run_map([dnslab.MAP], "h3://user:topsecret@[::1/dns-query", cwd)
            self.assertEqual((run.status, run.stdout), (2, ""))
            self.assertIn("h3://user:xxxxx@[::1/dns-query", run.stderr)
            self.assertNotIn("topsecret", run.stderr)
            run = e2e.run_map(["--version"], None, cwd)
            self.assertEqual((run.status, run.stdout), (0, "tamsevo-map v0.1\n"))

    def test_interrupt_mid_grid_leaves_whole_records_and_the_picture(self):
        # 676 lookups at 40 a second take 17 s: the signal comes long before the end.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name), e2e.WorkFolder() as cwd:
                out = os.path.join(cwd, "map.jsonl")
                picture_paths = [os.path.join(cwd, "map.svg"), os.path.join(cwd, "map.html")]
                args = ["-r", "40", "-o", out, "--svg", picture_paths[0], "--html",
                        picture_paths[1], dnslab.MAP]
                proc = e2e.start_map(args, self.udp, cwd)
                try:
                    deadline = time.monotonic() + e2e.WAIT_LIMIT
                    while time.monotonic() < deadline and proc.poll() is None:
                        if os.path.exists(out) and os.path.getsize(out) > 2000:
                            break
                        time.sleep(0.05)
                    proc.send_signal(sig)
                finally:
                    run = e2e.collect(args, proc, cwd, e2e.WAIT_LIMIT)
                self.assertEqual((run.status, run.stdout, run.stderr), (1, "", ""))
                with open(out, encoding="utf-8") as f:
                    text = f.read()
                self.assertTrue(text.endswith("\n"))
                records = json_records(text)
                self.assertGreater(len(records), 5)
                self.assertLess(len(records), 676)
                self.assertLabRecords(records, default_grid()[: len(records)])
                for picture in picture_paths:
                    self.assertGreater(os.path.getsize(picture), 0, picture)
                # The picture says the run was cut short, and how far it got.
                root, cells, _ = self.parse_svg(picture_paths[0])
                texts = ["".join(t.itertext()) for t in root.iter(pictures.SVG + "text")]
                self.assertIn(f"Interrupted: {len(cells)} of 676 subnets gathered, the other "
                              "cells are empty", texts)
                self.assertGreaterEqual(len(cells), len(records))

    def test_the_system_resolver_without_a_resolver_argument(self):
        conf = f"nameserver 127.0.0.1:{self.lab.port}\n"
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["-g", "10.0.0.0/8/12", dnslab.MAP], None, cwd, resolv_conf=conf)
            self.assertEqual((run.status, run.stderr), (0, ""))
            self.assertLabRecords(json_records(run.stdout), grid_of("10.0.0.0/8/12"))

    def test_progress_on_a_terminal_only(self):
        # Standard error a terminal: the progress line is drawn, and redrawn with "\r"; with -q,
        # or on a pipe (every other test), nothing.
        for quiet in (False, True):
            with self.subTest(quiet=quiet), e2e.WorkFolder() as cwd:
                leader, follower = pty.openpty()
                out = os.path.join(cwd, "map.jsonl")  # not a pipe nobody reads while it runs
                args = ["-r", "400", "-o", out, *(["-q"] if quiet else []), dnslab.MAP]
                try:
                    proc = e2e.start_map(args, self.udp, cwd, stderr=follower)
                finally:
                    os.close(follower)
                shown = b""
                deadline = time.monotonic() + e2e.WAIT_LIMIT
                while time.monotonic() < deadline:
                    ready, _, _ = select.select([leader], [], [], 0.2)
                    if ready:
                        try:
                            chunk = os.read(leader, 4096)
                        except OSError:  # the terminal's last writer has gone
                            break
                        if not chunk:
                            break
                        shown += chunk
                    elif proc.poll() is not None:
                        break
                os.close(leader)
                run = e2e.collect(args, proc, cwd, e2e.WAIT_LIMIT)
                self.assertEqual((run.status, run.stdout), (0, ""))
                with open(out, encoding="utf-8") as f:
                    self.assertEqual(len(json_records(f.read())), 676)
                text = shown.decode("utf-8", errors="replace")
                if quiet:
                    self.assertEqual(text, "")
                else:
                    # 676 lookups at 400 a second take 1.7 s: several redraws, then the last.
                    self.assertGreater(text.count("\r"), 3, text)
                    self.assertIn("676/676 subnets", text)
                    self.assertRegex(text, r"\d+/676 subnets  \d+ q/s  0 failed  \d+ s left")


class EveryTransportMapTest(MapCase):
    """The default grid over each transport of the lab, every server in front of the same
    Knot: the records match the lab's table whatever carries them."""

    TRANSPORTS = ["TCP (Knot)", "UDP over IPv6 (Knot)", "DoT (dnsdist)", "DoH h2/h1.1 (dnsdist)",
                  "HTTP/3 (caddy)", "DoQ (ngtcp2 lab server)", "DNSCrypt stamp (dnsdist)",
                  "DoT stamp, certificate pinned"]

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        cls.folder = cls.stack.enter_context(e2e.WorkFolder())
        try:
            doq_server = e2e.lab_program("tamsevo_doq_server")
            rows, cls.bundle = all_labs.start_all(cls.stack, cls.folder, doq_server)
        except BaseException:
            cls.stack.close()
            raise
        cls.rows = dict(rows)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def test_default_grid_over_every_transport(self):
        for name in self.TRANSPORTS:
            for prune in (False, True):
                with self.subTest(transport=name, prune=prune), e2e.WorkFolder() as cwd:
                    # A time-out long enough for 26 handshakes at once on a busy machine.
                    args = ["-r", "0", "--timeout", "10", *(["--prune"] if prune else []),
                            dnslab.MAP]
                    run = e2e.run_map(args, self.rows[name], cwd, trust=self.bundle)
                    self.assertEqual((run.status, run.stderr), (0, ""))
                    records = json_records(run.stdout)
                    self.assertLabRecords(records, default_grid())
                    asked = [r for r in records if r["inferred"] is None]
                    self.assertEqual(len(asked), 676 - 4 * 25 if prune else 676)

    def test_connections_carry_the_lookups(self):
        # 676 lookups, 8 at once. DoT, DoH over HTTP/2 and DoQ carry many on a connection: one
        # unless -c asks for more. The others carry one query at a time: one connection per
        # lookup in flight unless -c asks for fewer (then fewer are in flight). On one
        # connection, 676 DoQ streams: past the server's first 100, each waits for its leave.
        for name, workers, connections, expected in (
                ("DoT (dnsdist)", 8, None, 1), ("DoT (dnsdist)", 8, 3, 3),
                ("DoH h2/h1.1 (dnsdist)", 8, None, 1), ("DoH h2/h1.1 (dnsdist)", 8, 3, 3),
                ("DoT (dnsdist)", 2, 5, 2), ("DoQ (ngtcp2 lab server)", 8, None, 1),
                ("DoQ (ngtcp2 lab server)", 8, 3, 3),
                ("HTTP/3 (caddy)", 8, None, 8), ("HTTP/3 (caddy)", 8, 2, 2),
                ("DoQ (ngtcp2 lab server)", 1, None, 1)):
            with self.subTest(transport=name, workers=workers, connections=connections), \
                    e2e.WorkFolder() as cwd:
                trace = os.path.join(cwd, "connect.trace")
                wrapper = ["strace", "-f", "-qq", "-e", "trace=connect", "-o", trace]
                args = ["-r", "0", "-j", str(workers), "--timeout", "10", dnslab.MAP]
                if connections is not None:
                    args[:0] = ["-c", str(connections)]
                run = e2e.run_map(args, self.rows[name], cwd, trust=self.bundle, wrapper=wrapper)
                self.assertEqual((run.status, run.stderr), (0, ""))
                self.assertLabRecords(json_records(run.stdout), default_grid())
                with open(trace, encoding="utf-8") as f:
                    connects = [line for line in f if "connect(" in line]
                self.assertEqual(len(connects), expected, "".join(connects))

    def test_a_password_in_the_resolver_never_shows(self):
        right = self.rows["HTTP/3 with basic auth (caddy)"]
        wrong = right.replace(f":{quiclab.SERVE_PASSWORD}@", ":not-the-password@")
        # Caddy checks a password's bcrypt hash in about a second and then keeps the outcome:
        # one lookup first, so the runs below are not held up by many checks at once.
        with e2e.WorkFolder() as cwd:
            warm = e2e.run_map(["-g", "10.0.0.0/8/8", "--timeout", "60", dnslab.MAP], right, cwd,
                               trust=self.bundle)
            self.assertEqual(warm.status, 0, warm.stdout)
        for resolver, status in ((right, 0), (wrong, 3)):
            with self.subTest(resolver=resolver), e2e.WorkFolder() as cwd:
                csv_out = os.path.join(cwd, "map.csv")
                svg = os.path.join(cwd, "map.svg")
                html = os.path.join(cwd, "map.html")
                args = ["-g", "10.0.0.0/8/12", "-j", "4", "--timeout", "30", "-v", "--retries",
                        "0", "--svg", svg, "--html", html, dnslab.MAP]
                run = e2e.run_map(args, resolver, cwd, trust=self.bundle)
                self.assertEqual(run.status, status, run.stdout[-2000:] + run.stderr)
                run_csv = e2e.run_map(["-f", "csv", "-o", csv_out, *args], resolver, cwd,
                                      trust=self.bundle)
                self.assertEqual(run_csv.status, status)
                texts = [run.stdout, run.stderr, run_csv.stdout, run_csv.stderr]
                for path in (csv_out, svg, html):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        texts.append(f.read())
                for text in texts:
                    self.assertNotIn(quiclab.SERVE_PASSWORD, text)
                    self.assertNotIn("not-the-password", text)
                if status == 3:
                    self.assertIn("xxxxx", run.stdout)
                else:
                    self.assertLabRecords(json_records(run.stdout), grid_of("10.0.0.0/8/12"))


class UdpFaultsTest(MapCase):
    """Plain DNS over UDP runs many lookups from one loop over kept sockets: each exchange still
    keeps the plain client's rules."""

    GRID = "10.0.0.0/8/11"  # 8 subnets

    def run_against(self, fake, *args: str) -> e2e.Run:
        with e2e.WorkFolder() as cwd:
            return e2e.run_map(["-g", self.GRID, "--timeout", "1", *args, dnslab.MAP],
                               f"127.0.0.1:{fake.port}", cwd)

    def test_replies_that_are_asked_again_over_tcp_or_skipped(self):
        # tc: truncated over UDP; mismatch: another question over UDP; both asked over TCP.
        # stray: a datagram with another ID comes first and is skipped.
        for mode, tcp in (("tc", True), ("mismatch", True), ("stray", False)):
            with self.subTest(mode=mode):
                fake = fake_resolver.FakeResolverProcess(mode, a=["192.0.2.55"]).start()
                self.addCleanup(fake.cleanup)
                run = self.run_against(fake, "--retries", "0")
                fake.stop()
                self.assertEqual((run.status, run.stderr), (0, ""))
                records = json_records(run.stdout)
                self.assertEqual([r["subnet"] for r in records], grid_of(self.GRID))
                for record in records:
                    self.assertEqual((record["answers"], record["attempts"], record["error"]),
                                     (["192.0.2.55"], 1, None), record)
                received = [r["transport"] for r in fake.received()]
                self.assertEqual(received.count("udp"), 8)
                self.assertEqual(received.count("tcp"), 8 if tcp else 0)

    def test_failures_carry_the_plain_clients_texts(self):
        closed = dnslab.pick_closed_port()
        garbage = fake_resolver.FakeResolverProcess("raw", raw=b"\x00").start()
        self.addCleanup(garbage.cleanup)
        cases = [
            (f"127.0.0.1:{closed}", "connection refused"),
            (f"127.0.0.1:{garbage.port}", "dns: message shorter than its header"),
        ]
        for resolver, words in cases:
            with self.subTest(resolver=resolver), e2e.WorkFolder() as cwd:
                run = e2e.run_map(["-g", self.GRID, "--timeout", "1", "--retries", "1",
                                   dnslab.MAP], resolver, cwd)
                # Status 3 says why in one line on standard error.
                self.assertEqual(run.status, 3)
                self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                self.assertTrue(run.stderr.startswith("tamsevo-map: "), run.stderr)
                self.assertIn(words, run.stderr)
                for record in json_records(run.stdout):
                    self.assertEqual(record["attempts"], 2, record)
                    self.assertTrue(record["error"].startswith(
                        f"exchanging with {resolver} over udp: "), record)
                    self.assertIn(words, record["error"])


class EncryptedLabCase(MapCase):
    """The Knot lab and the test certificates (in a folder named from FOLDER_PREFIX) for a class
    whose servers sit in front of Knot."""

    FOLDER_PREFIX = "tamsevo-map-"

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix=cls.FOLDER_PREFIX)
        cls.certs = e2e.tlslab.make_certificates(cls.folder)
        cls.lab = dnslab.KnotLab().start()

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)


class DotPipelineTest(EncryptedLabCase):
    """DNS over TLS carries many lookups on one connection: replies in any order reach their
    lookups, and queries on a connection that closes are asked again on a new one."""

    GRID = "10.0.0.0/8/12"  # 16 subnets
    FOLDER_PREFIX = "tamsevo-map-dot-"

    def run_against(self, mode: str, parallel: int = 8,
                    verbose: bool = False) -> tuple[e2e.Run, list[dict]]:
        server = tls_fault_server.TlsFaultServerProcess(
            "dot", mode, self.certs.server, self.certs.key, self.lab.port).start()
        self.addCleanup(server.cleanup)
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["-r", "0", "-j", str(parallel), "-g", self.GRID, "--timeout",
                               "10", *(["-v"] if verbose else []), dnslab.MAP], server.address,
                              cwd, trust=self.certs.bundle)
        self.assertEqual(run.status, 0, run.stderr)
        if not verbose:
            self.assertEqual(run.stderr, "")
        return run, server.received()

    def test_a_reply_no_query_in_flight_has_is_skipped_with_a_notice(self):
        # Before each reply the server sends it with the next ID; one lookup at a time, so no
        # query in flight has that one.
        run, received = self.run_against("stray", parallel=1, verbose=True)
        self.assertLabRecords(json_records(run.stdout), grid_of(self.GRID))
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 16, run.stderr)
        for line, entry in zip(lines, [e for e in received if "dns" in e]):
            self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN skipped a message "
                                   rf"of \d+ octets with ID {(entry['dns']['id'] + 1) & 0xFFFF} "
                                   r"addr=tls://127\.0\.0\.1:\d+ proto=tcp$")

    def test_replies_out_of_order_reach_their_lookups(self):
        # The server holds the first reply until it has answered two later queries.
        run, received = self.run_against("reorder")
        self.assertLabRecords(json_records(run.stdout), grid_of(self.GRID))
        self.assertIn({"released": received[0]["dns"], "after": 2}, received)
        self.assertEqual({e["connection"] for e in received if "dns" in e}, {1})
        self.assertEqual(len([e for e in received if "dns" in e]), 16)

    def test_queries_on_a_connection_that_closes_are_asked_again(self):
        # The first connection answers one query and closes after reading two more; whatever
        # was in flight on it goes again, on a new connection, as the lookup's next attempt.
        run, received = self.run_against("closemid")
        records = json_records(run.stdout)
        self.assertLabRecords(records, grid_of(self.GRID), asked_once=False)
        unanswered = {e["dns"]["ecs"] for e in received if e.get("unanswered")}
        self.assertEqual(len(unanswered), 2, received)
        for record in records:
            # Queries sent behind the two the server read failed with them, unread.
            self.assertIn(record["attempts"], (2,) if record["subnet"] in unanswered else (1, 2),
                          record)
        self.assertGreater(len({e["connection"] for e in received if "dns" in e}), 1)
        # Every query the server read on a later connection was answered once.
        later = [e["dns"]["ecs"] for e in received if "dns" in e and e["connection"] > 1]
        self.assertEqual(len(later), len(set(later)))
        self.assertLessEqual(unanswered, set(later))


class DohStreamsTest(MapCase):
    """DNS over HTTPS carries many lookups on one connection: over HTTP/2 as streams at once,
    answered in any order; a server that speaks HTTP/1.1 gets one at a time per connection, and
    the blocking client's rules and texts hold (redirects, status, reply ID)."""

    GRID = "172.16.0.0/12/16"  # 16 subnets, none of them asked by the labs' readiness checks

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        try:
            cls.folder = cls.stack.enter_context(e2e.WorkFolder())
            cls.certs = tlslab.make_certificates(serving.subfolder(cls.folder, "certs"))
            cls.lab = cls.stack.enter_context(
                dnslab.KnotLab(folder=serving.subfolder(cls.folder, "knot")))
            # dnsdist asks Knot through a relay that holds back the reply to the grid's first
            # query until two later ones were answered.
            cls.relay = udp_relay.UdpRelayProcess("127.0.0.1", cls.lab.port, dns=True,
                                                  hold="172.16.0.0/12").start()
            cls.stack.callback(cls.relay.cleanup)
            cls.front = cls.stack.enter_context(
                tlslab.DnsdistLab(cls.relay.port, cls.certs,
                                  serving.subfolder(cls.folder, "dnsdist"), tcp_upstream=False))
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def run_traced(self, resolver: str, *args: str) -> tuple[e2e.Run, int]:
        """A run of the grid and the TCP connections it opened."""
        with e2e.WorkFolder() as cwd:
            trace = os.path.join(cwd, "connect.trace")
            wrapper = ["strace", "-f", "-qq", "-e", "trace=connect", "-o", trace]
            run = e2e.run_map(["-r", "0", "-g", self.GRID, "--timeout", "10", *args, dnslab.MAP],
                              resolver, cwd, trust=self.certs.bundle, wrapper=wrapper)
            with open(trace, encoding="utf-8") as f:
                connects = [line for line in f if "connect(" in line and "AF_INET" in line]
        return run, len(connects)

    def test_http2_streams_at_once_on_one_connection(self):
        # Eight lookups in flight on one connection; the held reply comes after two later ones,
        # which could not happen with one stream at a time.
        run, connections = self.run_traced(self.front.doh, "-j", "8")
        self.assertEqual((run.status, run.stderr), (0, ""))
        self.assertLabRecords(json_records(run.stdout), grid_of(self.GRID))
        self.assertEqual(connections, 1)
        released = [e for e in self.relay.received() if "released" in e]
        self.assertEqual(len(released), 1, self.relay.received())
        self.assertEqual(released[0]["after"], 2)
        self.assertIn(released[0]["released"]["ecs"], grid_of(self.GRID))
        # -c spreads them over as many connections.
        run, connections = self.run_traced(self.front.doh, "-j", "8", "-c", "3")
        self.assertEqual((run.status, run.stderr), (0, ""))
        self.assertLabRecords(json_records(run.stdout), grid_of(self.GRID))
        self.assertEqual(connections, 3)

    def test_http1_one_at_a_time_with_the_blocking_clients_rules(self):
        # (mode, hops, redirect status, the records' error; None: answered as the lab says)
        cases = [
            ("answer", -1, 302, None),
            ("redirect", 1, 307, None),
            ("redirect", -1, 302, r"requesting ADDR: stopped after 10 redirects"),
            ("status404", -1, 302, r"expected status 200, got 404 from ADDR"),
            ("badid", -1, 302, r"dns: id mismatch"),
        ]
        for mode, hops, status, error in cases:
            with self.subTest(mode=mode, hops=hops):
                server = tls_fault_server.TlsFaultServerProcess(
                    "doh", mode, self.certs.server, self.certs.key, self.lab.port, hops=hops,
                    redirect_status=status).start()
                self.addCleanup(server.cleanup)
                resolver = server.address
                run, connections = self.run_traced(resolver, "-j", "4", "--retries", "0",
                                                   "--keep-going")
                records = json_records(run.stdout)
                if error is None:
                    self.assertEqual((run.status, run.stderr), (0, ""))
                    self.assertLabRecords(records, grid_of(self.GRID))
                else:
                    self.assertEqual(run.status, 3, run.stderr)
                    wanted = error.replace("ADDR", re.escape(resolver))
                    for record in records:
                        self.assertRegex(record["error"] or "", f"^{wanted}$", record)
                # One request at a time on each connection: four in flight, four connections
                # at least (a redirect may open more).
                self.assertGreaterEqual(connections, 4)


class DoqStreamsTest(EncryptedLabCase):
    """DNS over QUIC carries the lookups in flight on one connection, a stream each, never more
    at once than the server allows; a fault on a stream fails that lookup's attempt alone, and
    queries on a connection that ends are asked again on a new one."""

    LIMIT = 4  # the streams the server lets a client have open at once
    FOLDER_PREFIX = "tamsevo-map-doq-"

    def run_against(self, mode: str = "answer", every: int = 1,
                    timeout: str = "10") -> tuple[e2e.Run, list[dict]]:
        server = quiclab.DoqServer(e2e.lab_program("tamsevo_doq_server"), self.lab.port,
                                   self.certs, mode=mode, every=every,
                                   max_streams=self.LIMIT).start()
        self.addCleanup(server.cleanup)
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["-r", "0", "-j", "64", "--timeout", timeout, dnslab.MAP],
                              server.quic, cwd, trust=self.certs.bundle)
        self.assertEqual((run.status, run.stderr), (0, ""))
        return run, server.received()

    @staticmethod
    def subnet_of(entry: dict) -> str:
        """The client subnet of a query the server recorded (its stream behind the prefix)."""
        return dnswire.parse_message(bytes.fromhex(entry["stream"])[2:]).ecs()

    def test_lookups_share_one_connection_within_the_stream_limit(self):
        with e2e.WorkFolder() as cwd:
            udp = e2e.run_map(["-r", "0", dnslab.MAP], f"127.0.0.1:{self.lab.port}", cwd)
        self.assertEqual((udp.status, udp.stderr), (0, ""))
        run, received = self.run_against()
        records = json_records(run.stdout)
        self.assertLabRecords(records, default_grid())
        untimed = lambda rs: [{k: v for k, v in r.items() if k != "ms"} for r in rs]  # noqa: E731
        quic_address = records[0]["resolver"]
        self.assertEqual(untimed(records),
                         [dict(r, resolver=quic_address) for r in untimed(
                             json_records(udp.stdout))])
        self.assertEqual(sorted(self.subnet_of(e) for e in received), sorted(default_grid()))
        self.assertEqual({e["connection"] for e in received}, {1})
        most = max(e["open"] for e in received)
        self.assertLessEqual(most, self.LIMIT)
        self.assertGreater(most, 1)

    def test_faults_on_streams_and_connections(self):
        # (mode, every, whether the connection survives each fault, time-out)
        cases = [
            # A reset stream fails its query alone; the connection carries the others on.
            ("reset", 25, True, "10"),
            # A stream without a reply fails its query when its time runs out, alone.
            ("silence", 100, True, "3"),
            # A connection closed mid-reply fails every query in flight on it.
            ("close", 100, False, "10"),
            # A second message on a stream is malformed: the client closes the connection.
            ("twice", 100, False, "10"),
        ]
        for mode, every, kept, timeout in cases:
            with self.subTest(mode=mode):
                run, received = self.run_against(mode, every, timeout)
                records = json_records(run.stdout)
                self.assertLabRecords(records, default_grid(), asked_once=False)
                faulted = {self.subnet_of(e) for e in received if e["fault"] != "answer"}
                self.assertEqual(len(faulted), 676 // every, received)
                connections = {e["connection"] for e in received}
                for record in records:
                    if record["subnet"] in faulted:
                        self.assertEqual(record["attempts"], 2, record)
                    elif kept:
                        self.assertEqual(record["attempts"], 1, record)
                    else:
                        self.assertIn(record["attempts"], (1, 2), record)
                if kept:
                    self.assertEqual(connections, {1})
                else:
                    self.assertGreater(len(connections), 1)
                self.assertLessEqual(max(e["open"] for e in received), self.LIMIT)


class SilentResolverTest(MapCase):
    def test_every_subnet_fails_with_its_error_and_the_status_is_3(self):
        silent = fake_resolver.FakeResolverProcess("silent").start()
        self.addCleanup(silent.cleanup)
        with e2e.WorkFolder() as cwd:
            args = ["-g", "10.0.0.0/8/10", "--timeout", "1", "--retries", "1", "-f", "csv",
                    dnslab.MAP]
            run = e2e.run_map(args, f"127.0.0.1:{silent.port}", cwd)
        # The four lookups are the whole grid: all silent, the run gives up in one line.
        self.assertEqual(run.status, 3)
        records = csv_records(run.stdout)
        # The last to fail, whichever subnet's it was.
        self.assertIn(run.stderr, [
            "tamsevo-map: gave up: the first 4 lookups all failed (no reply in time), the last "
            f"with: {r['error']} (--keep-going asks every subnet all the same)\n"
            for r in records])
        self.assertEqual([r["subnet"] for r in records], grid_of("10.0.0.0/8/10"))
        # -v shows the transports' notices on standard error: a time-out's line per attempt,
        # in words that say no reply came.
        with e2e.WorkFolder() as cwd:
            verbose = e2e.run_map(["-v", "-g", "10.0.0.0/8/8", "--timeout", "1", "--retries",
                                   "0", dnslab.MAP], f"127.0.0.1:{silent.port}", cwd)
        self.assertEqual(verbose.status, 3)
        self.assertEqual(verbose.stderr.count("ERROR no reply in time "), 1, verbose.stderr)
        self.assertNotIn("response received", verbose.stderr)
        self.assertIn(f"addr=127.0.0.1:{silent.port} proto=udp", verbose.stderr)
        for record in records:
            self.assertEqual((record["rcode"], record["answers"], record["attempts"]),
                             (None, [], 2), record)
            self.assertIn("i/o timeout", record["error"])
            self.assertIn(f"127.0.0.1:{silent.port}", record["error"])


if __name__ == "__main__":
    e2e.main()
