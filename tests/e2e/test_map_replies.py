"""tamsevo-map and what replies hold: the client-subnet echo checked against the subnet asked,
the answers of the question's name and its CNAME chain only, and the run that gives up when the
first lookups all fail the same way, against scripted resolvers on loopback."""

from __future__ import annotations

import ipaddress
import json

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

import test_map  # noqa: E402  (the record readers of the map's own script)

ANSWER = "192.0.2.55"
GRID = "10.0.0.0/8/12"  # 16 subnets inside the /8 a scope of 8 covers
SUBNETS = [str(n) for n in ipaddress.ip_network("10.0.0.0/8").subnets(new_prefix=12)]


class EchoTest(test_map.MapCase):
    def run_kind(self, kind: str, *args: str, grid: str = GRID,
                 retries: int = 0) -> tuple[e2e.Run, list[dict]]:
        fake = fake_resolver.FakeResolverProcess("ecs", a=[ANSWER], ecs=kind).start()
        self.addCleanup(fake.cleanup)
        with e2e.WorkFolder() as cwd:
            # One lookup at a time: a reply that may cover others comes before the next asks.
            run = e2e.run_map(["-g", grid, "-r", "0", "-j", "1", "--retries", str(retries),
                               "--timeout", "2", *args, dnslab.MAP], f"127.0.0.1:{fake.port}",
                              cwd)
        fake.stop()
        return run, fake.received()

    def test_each_echo_and_answer_with_and_without_pruning(self):
        # kind: (ecs, a reply is used, scope, cname chain, what a mismatch names)
        cases = {
            "echoed": ("echoed", True, 8, [], None),
            "address": ("mismatch", False, None, [], "another address"),
            "family": ("mismatch", False, None, [], "another family"),
            "source": ("mismatch", False, None, [], "another source prefix"),
            "scope": ("scope-out-of-range", True, 33, [], None),
            "none": ("absent", True, None, [], None),
            "servfail": ("echoed", True, 8, [], None),
            "foreign": ("echoed", True, 8, [], None),
            "cname": ("echoed", True, 8, list(fake_resolver.CHAIN_NAMES), None),
        }
        for kind, (ecs, used, scope, cname, differs) in cases.items():
            for prune in (False, True):
                with self.subTest(kind=kind, prune=prune):
                    run, received = self.run_kind(kind, *(["--prune"] if prune else []))
                    records = test_map.json_records(run.stdout)
                    self.assertEqual([r["subnet"] for r in records], SUBNETS)
                    # Only an echoed NOERROR reply stands for the subnets its scope covers.
                    covers = prune and ecs == "echoed" and kind != "servfail"
                    self.assertEqual(len(received), 1 if covers else len(SUBNETS))
                    inferred = [r for r in records if r["inferred"] is not None]
                    self.assertEqual(len(inferred), len(SUBNETS) - 1 if covers else 0)
                    asked = [r for r in records if r["inferred"] is None]
                    for record in asked:
                        self.assertEqual(record["ecs"], ecs, record)
                        self.assertEqual(record["scope"], scope, record)
                        self.assertEqual(record["cname"], cname, record)
                        if kind == "servfail":
                            self.assertEqual((record["rcode"], record["answers"]),
                                             ("SERVFAIL", []), record)
                        elif used:
                            # The foreign owner's decoy is never taken.
                            self.assertEqual((record["rcode"], record["answers"], record["error"]),
                                             ("NOERROR", [ANSWER], None), record)
                        else:
                            self.assertEqual((record["rcode"], record["answers"]), (None, []))
                            self.assertIn("is not the one asked", record["error"])
                            self.assertIn(differs, record["error"])
                            self.assertIsNotNone(record["echo"])
                    if ecs == "echoed" or kind == "scope":
                        first = asked[0]
                        self.assertEqual(first["echo"], f"{first['subnet']}/{scope}")
                    if used:
                        self.assertEqual((run.status, run.stderr), (0, ""))
                    else:
                        # Not one reply for the subnets asked: status 3 and why, in one line.
                        self.assertEqual(run.status, 3)
                        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                        self.assertIn(differs, run.stderr)

    def test_a_mismatch_is_asked_again(self):
        run, received = self.run_kind("address", grid="10.0.0.0/8/8", retries=2)
        self.assertEqual(run.status, 3)
        record = test_map.json_records(run.stdout)[0]
        self.assertEqual((record["attempts"], record["ecs"], record["echo"]),
                         (3, "mismatch", "1.0.0.0/8/8"))
        self.assertEqual(len(received), 3)
        # Each attempt asks with a message ID of its own.
        self.assertEqual(len({q["id"] for q in received}), 3)


class GivingUpTest(test_map.MapCase):
    """The first 32 lookups (all of a smaller grid) judge the resolver."""

    def test_a_dead_resolver_stops_the_run_unless_told_to_keep_going(self):
        silent = fake_resolver.FakeResolverProcess("silent").start()
        self.addCleanup(silent.cleanup)
        closed = dnslab.pick_closed_port()
        grid = "10.0.0.0/8/14"  # 64 subnets, all in flight at once
        for resolver, cause in ((f"127.0.0.1:{silent.port}", "no reply in time"),
                                (f"127.0.0.1:{closed}", "refused")):
            for keep_going in (False, True):
                with self.subTest(cause=cause, keep_going=keep_going), e2e.WorkFolder() as cwd:
                    args = ["-g", grid, "-r", "0", "-j", "8", "--timeout", "1", "--retries", "0",
                            *(["--keep-going"] if keep_going else []), dnslab.MAP]
                    run = e2e.run_map(args, resolver, cwd)
                    self.assertEqual(run.status, 3)
                    self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
                    records = test_map.json_records(run.stdout)
                    if keep_going:
                        self.assertEqual(len(records), 64)
                        self.assertTrue(run.stderr.startswith(
                            "tamsevo-map: no subnet got a reply: 64 lookups failed"), run.stderr)
                    else:
                        # Eight at once: the 32 judged, and no more than the eight in flight.
                        self.assertGreaterEqual(len(records), 32 - 8)
                        self.assertLess(len(records), 64)
                        self.assertTrue(run.stderr.startswith(
                            f"tamsevo-map: gave up: the first 32 lookups all failed ({cause})"),
                            run.stderr)
                        self.assertIn("--keep-going", run.stderr)
        silent.stop()

    def test_failures_of_different_kinds_do_not_stop_the_run(self):
        # Garbage with the query's ID is a failure no retry mends, but no sign of a dead server.
        garbage = fake_resolver.FakeResolverProcess("raw", raw=b"\x00\x00\x00",
                                                    raw_patch_id=True).start()
        self.addCleanup(garbage.cleanup)
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["-g", "10.0.0.0/8/14", "-r", "0", "--retries", "0", dnslab.MAP],
                              f"127.0.0.1:{garbage.port}", cwd)
        self.assertEqual(run.status, 3)
        self.assertEqual(len(test_map.json_records(run.stdout)), 64)
        self.assertTrue(run.stderr.startswith("tamsevo-map: no subnet got a reply: 64 lookups"),
                        run.stderr)


class VerboseTest(test_map.MapCase):
    def test_notices_say_what_arrived(self):
        stray = fake_resolver.FakeResolverProcess("stray", a=[ANSWER]).start()
        self.addCleanup(stray.cleanup)
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["-v", "-g", "10.0.0.0/8/9", "-r", "0", dnslab.MAP],
                              f"127.0.0.1:{stray.port}", cwd)
        stray.stop()
        self.assertEqual(run.status, 0, run.stderr)
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 2, run.stderr)
        for line in lines:
            # The run log's date and time, then the notice.
            self.assertRegex(line, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN skipped a datagram "
                                   rf"of \d+ octets with ID \d+ addr=127\.0\.0\.1:{stray.port} "
                                   "proto=udp$")
        for record in test_map.json_records(run.stdout):
            self.assertEqual(record["answers"], [ANSWER])


if __name__ == "__main__":
    e2e.main()
