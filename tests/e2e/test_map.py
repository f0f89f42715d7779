"""tamsevo-map against the lab: records of whole grids checked against the Knot lab's table of
answers and scopes, both output formats, pruning, IPv6 grids, a silent resolver, an interrupt
mid-grid and usage errors."""

from __future__ import annotations

import csv
import io
import ipaddress
import json
import os
import signal
import time

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

FIELDS = ["subnet", "scope", "rcode", "answers", "ttl", "attempts", "ms", "inferred", "error"]
COVERED_ROWS = (10, 20, 30, 40)  # the first octets of the lab's four /8s


def default_grid() -> list[str]:
    return [dnslab.subnet_text(a, b) for a, b in dnslab.GRID]


def grid_of(spec: str) -> list[str]:
    """The subnets of a CIDR/LEN grid in grid order."""
    network, length = spec.rsplit("/", 1)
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
        record["answers"] = record["answers"].split(" ") if record["answers"] else []
        records.append(record)
    return records


class MapCase(e2e.TamsevoCase):
    def assertLabRecords(self, records: list[dict], subnets: list[str], version: int = 4,
                         asked_once: bool = True) -> None:
        """Every record answers as the lab's table says, in grid order; asked ones once."""
        self.assertEqual([r["subnet"] for r in records], subnets)
        for record in records:
            answers, scope, ttl = dnslab.map_expected(record["subnet"], version)
            want = {"rcode": "NOERROR", "answers": answers, "scope": scope, "ttl": ttl}
            self.assertEqual({k: record[k] for k in want}, want, record)
            if record["inferred"] is None:
                self.assertEqual(record["error"], None, record)
                self.assertIsInstance(record["ms"], int, record)
                if asked_once:
                    self.assertEqual(record["attempts"], 1, record)


class PlainMapTest(MapCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = dnslab.KnotLab().start()
        cls.udp = f"127.0.0.1:{cls.lab.port}"

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def run_map(self, *args: str, resolver: str | None = None, cwd: str) -> e2e.Run:
        return e2e.run_map([*args, dnslab.MAP], resolver or self.udp, cwd)

    def test_default_grid_matches_the_lab_in_both_formats(self):
        with e2e.WorkFolder() as cwd:
            run = self.run_map("-r", "0", cwd=cwd)
            self.assertEqual((run.status, run.stderr), (0, ""))
            records = json_records(run.stdout)
            self.assertLabRecords(records, default_grid())
            self.assertEqual(len({tuple(r["answers"]) for r in records}), 5)

            out = os.path.join(cwd, "map.csv")
            run = self.run_map("-r", "0", "-f", "csv", "-o", out, cwd=cwd)
            self.assertEqual((run.status, run.stdout, run.stderr), (0, "", ""))
            with open(out, encoding="utf-8", newline="") as f:
                from_csv = csv_records(f.read())
            # The same data, but for the time each exchange took.
            strip = lambda rs: [{k: v for k, v in r.items() if k != "ms"} for r in rs]
            self.assertEqual(strip(from_csv), strip(records))
            self.assertTrue(all(isinstance(r["ms"], int) for r in from_csv))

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
            run = e2e.run_map(["--version"], None, cwd)
            self.assertEqual((run.status, run.stdout), (0, "tamsevo-map v0.1\n"))

    def test_interrupt_mid_grid_leaves_whole_records_and_the_picture(self):
        # 676 lookups at 40 a second take 17 s: the interrupt comes long before the end.
        with e2e.WorkFolder() as cwd:
            out = os.path.join(cwd, "map.jsonl")
            svg = os.path.join(cwd, "map.svg")
            args = ["-r", "40", "-o", out, "--svg", svg, dnslab.MAP]
            proc = e2e.start_map(args, self.udp, cwd)
            try:
                deadline = time.monotonic() + e2e.WAIT_LIMIT
                while time.monotonic() < deadline and proc.poll() is None:
                    if os.path.exists(out) and os.path.getsize(out) > 2000:
                        break
                    time.sleep(0.05)
                proc.send_signal(signal.SIGINT)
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
            self.assertTrue(os.path.getsize(svg) > 0)


class SilentResolverTest(MapCase):
    def test_every_subnet_fails_with_its_error_and_the_status_is_3(self):
        silent = fake_resolver.FakeResolverProcess("silent").start()
        self.addCleanup(silent.cleanup)
        with e2e.WorkFolder() as cwd:
            args = ["-g", "10.0.0.0/8/10", "--timeout", "1", "--retries", "1", "-f", "csv",
                    dnslab.MAP]
            run = e2e.run_map(args, f"127.0.0.1:{silent.port}", cwd)
        silent.stop()
        self.assertEqual((run.status, run.stderr), (3, ""))
        records = csv_records(run.stdout)
        self.assertEqual([r["subnet"] for r in records], grid_of("10.0.0.0/8/10"))
        for record in records:
            self.assertEqual((record["rcode"], record["answers"], record["attempts"]),
                             (None, [], 2), record)
            self.assertIn("i/o timeout", record["error"])
            self.assertIn(f"127.0.0.1:{silent.port}", record["error"])


if __name__ == "__main__":
    e2e.main()
