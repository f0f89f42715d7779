"""tamsevo-map's studies against the lab: many domains (from the command line and a file, over
UDP and DoH), several resolvers (the Knot lab beside a second Knot that answers some grid cells
differently), scope claims checked (scripted resolvers that keep or break a claim of /8), cells
refined where Knot answers with a finer scope (every query counted by a relay in front of Knot),
and runs killed with SIGKILL and resumed. The lab's own tables, which these tests compute their
expectations from, are checked against the servers first, and every record of these runs against
doc/tamsevo-map-record.schema.json."""

from __future__ import annotations

import collections
import ipaddress
import os
import random
import shutil
import subprocess
import tempfile
import time

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

import dnswire  # noqa: E402  (the lab folder is on the path through tamsevo_e2e)
import record_schema  # noqa: E402
import test_map  # noqa: E402  (the record readers of the map's own script)
import tlslab  # noqa: E402
import udp_relay  # noqa: E402

from test_map import csv_records, default_grid, grid_of, json_records

VERSIONS = {"A": 4, "AAAA": 6}
GRID_SIZE = len(dnslab.GRID)
SMALL_GRID = "10.0.0.0/8/10"  # four subnets: the lab's names answer each differently
KEEP = ("domain", "resolver", "type", "subnet", "parent", "check", "agrees", "ecs", "echo",
        "scope", "rcode", "cname", "answers", "ttl", "attempts", "inferred", "error")


def lab_expected(domain: str, subnet: str, version: int = 4,
                 variant: bool = False) -> tuple[list[str], int, int]:
    """What the Knot lab (the variant one when asked) answers domain from subnet: the address
    texts, the scope and the TTL."""
    if domain == dnslab.MAP:
        return dnslab.map_expected(subnet, version)
    if domain == dnslab.WWW:
        return dnslab.www_expected(subnet, version, variant)
    if domain == dnslab.REFINE:
        return dnslab.refine_expected(subnet)
    if domain == dnslab.EDGE:
        return dnslab.expected_answers(dnslab.EDGE, version, 0, 0), 0, dnslab.ZONE_TTL
    raise KeyError(domain)


def without_time(records: list[dict]) -> list[dict]:
    """The records without the one field that differs between two runs of the same study."""
    return [{k: r[k] for k in KEEP} for r in records]


def write_file(folder: str, name: str, text: str) -> str:
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def read_text(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        return f.read()


class StudyCase(test_map.MapCase):
    def assertSchema(self, records: list[dict]) -> None:
        self.assertTrue(records, "no records to check")
        self.assertEqual(record_schema.errors(records)[:10], [])

    def assertLabRun(self, records: list[dict], domains: list[str], resolvers: list[str],
                     subnets: list[str], qtype: str = "A", variants: frozenset = frozenset()):
        """The records of a run over the Knot labs: domain by domain, each in grid order, each
        subnet asked of every resolver in the order given; every answer as the lab's table says
        (variants: the shown resolvers that are the variant Knot)."""
        self.assertEqual([(r["domain"], r["resolver"], r["subnet"]) for r in records],
                         [(d, r, s) for d in domains for s in subnets for r in resolvers])
        for record in records:
            answers, scope, ttl = lab_expected(record["domain"], record["subnet"],
                                               VERSIONS[qtype], record["resolver"] in variants)
            want = {"type": qtype, "rcode": "NOERROR", "answers": answers, "scope": scope,
                    "ttl": ttl, "ecs": "echoed", "cname": [], "parent": None, "check": None,
                    "agrees": None, "inferred": None, "error": None}
            self.assertEqual({k: record[k] for k in want}, want, record)
        self.assertSchema(records)

    def assertUsageError(self, run: e2e.Run, *words: str) -> None:
        self.assertEqual((run.status, run.stdout), (2, ""), run.stderr)
        self.assertTrue(run.stderr.startswith("tamsevo-map: "), run.stderr)
        self.assertTrue(run.stderr.endswith("Run with --help for more information.\n"),
                        run.stderr)
        for word in words:
            self.assertIn(word, run.stderr)


class ServersCase(StudyCase):
    """A class whose servers (lab processes with start/stop, scripted ones too) start once and
    stop by their pids when the class ends, the scripted ones' record files removed."""

    @classmethod
    def start_servers(cls) -> None:
        raise NotImplementedError

    @classmethod
    def serve(cls, server):
        server.start()
        cls._servers.append(server)
        return server

    @classmethod
    def setUpClass(cls):
        cls._servers = []
        cls.folder = tempfile.mkdtemp(prefix="tamsevo-studies-")
        try:
            cls.start_servers()
        except BaseException:
            cls.stop_servers()
            raise

    @classmethod
    def stop_servers(cls) -> None:
        for server in reversed(cls._servers):
            if hasattr(server, "cleanup"):
                server.cleanup()
            else:
                server.stop()
        cls._servers.clear()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.stop_servers()


class LabTablesTest(ServersCase):
    """The tables the studies compute their expectations from, asked of the servers directly:
    a wrong table would make every study below prove nothing."""

    @classmethod
    def start_servers(cls):
        cls.knot = cls.serve(dnslab.KnotLab())
        cls.variant = cls.serve(dnslab.KnotLab(variant=True))
        cls.liar = cls.serve(fake_resolver.FakeResolverProcess("liar"))
        cls.honest = cls.serve(fake_resolver.FakeResolverProcess("honest"))

    def ask(self, port: int, name: str, subnet: str, qtype: int = dnswire.TYPE_A):
        reply = dnslab.query("127.0.0.1", port, name, qtype, subnet=subnet)
        ttl = min((r.ttl for r in reply.answers), default=None)
        return [dnslab.address_text(x) for x in reply.addresses()], reply.ecs_scope(), ttl

    def test_refine_answers_as_its_table_says(self):
        # Every entry, and every network that the refinements of the studies below ask: up to
        # /20 and /24 in the cells with finer entries, up to /32 in 60.70.0.0/16.
        subnets = {net for net, _ in dnslab.refine_nets()}
        refinements = [(cell, most) for cell in dnslab.REFINE_CELLS for most in (20, 24)]
        for cell, most in [*refinements, ((60, 70), 32)]:
            subnets.update(s for s, _ in dnslab.refined_subnets(dnslab.subnet_text(*cell), most))
        for subnet in sorted(subnets):
            self.assertEqual(self.ask(self.knot.port, dnslab.REFINE, subnet),
                             tuple(dnslab.refine_expected(subnet)), subnet)
        # A /16 query of each fine cell gets a scope longer than 16, of any other cell 16.
        for a, b in dnslab.GRID:
            _, scope, _ = self.ask(self.knot.port, dnslab.REFINE, dnslab.subnet_text(a, b))
            self.assertEqual(scope > 16, (a, b) in dnslab.REFINE_CELLS, (a, b))

    def test_kdig_sees_a_scope_longer_than_the_source(self):
        done = subprocess.run(["kdig", "@127.0.0.1", "-p", str(self.knot.port), dnslab.REFINE,
                               "A", "+subnet=10.20.0.0/16", "+noall", "+answer", "+opt"],
                              capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        text = done.stdout.decode("utf-8", errors="replace")
        self.assertEqual(done.returncode, 0, text)
        self.assertIn("CLIENT-SUBNET: 10.20.0.0/16/24", text)
        self.assertRegex(text, r"refine\.example\.test\.\s+60\s+IN\s+A\s+198\.19\.20\.1")

    def test_the_two_knots_differ_exactly_in_the_variant_cells(self):
        for qtype, version in ((dnswire.TYPE_A, 4), (dnswire.TYPE_AAAA, 6)):
            differ = []
            for subnet in default_grid():
                first = self.ask(self.knot.port, dnslab.WWW, subnet, qtype)
                second = self.ask(self.variant.port, dnslab.WWW, subnet, qtype)
                self.assertEqual(first, tuple(dnslab.www_expected(subnet, version)), subnet)
                self.assertEqual(second, tuple(dnslab.www_expected(subnet, version, True)),
                                 subnet)
                if first[0] != second[0]:
                    differ.append(subnet)
            self.assertEqual(differ, dnslab.differing_subnets())
            self.assertTrue(0 < len(differ) < GRID_SIZE)

    def test_the_liar_breaks_its_claims_and_the_honest_server_keeps_them(self):
        for server, mode in ((self.liar, "liar"), (self.honest, "honest")):
            by_net = collections.defaultdict(set)
            for subnet in default_grid():
                answers, scope, _ = self.ask(server.port, dnslab.MAP, subnet)
                self.assertEqual((answers, scope), ([fake_resolver.scoped_answer(mode, subnet)],
                                                    fake_resolver.CLAIMED_SCOPE), subnet)
                by_net[str(ipaddress.ip_network(subnet).supernet(new_prefix=8))].add(answers[0])
            broken = sorted(net for net, answers in by_net.items() if len(answers) > 1)
            self.assertEqual(broken, sorted(fake_resolver.LIAR_NETS) if mode == "liar" else [])


class SchemaTest(StudyCase):
    """doc/tamsevo-map-record.schema.json takes the records the program writes and refuses
    records that break the format."""

    GOOD = {"domain": "map.example.test", "resolver": "127.0.0.1:53", "type": "A",
            "subnet": "10.0.0.0/16", "parent": None, "check": None, "agrees": None,
            "ecs": "echoed", "echo": "10.0.0.0/16/8", "scope": 8, "rcode": "NOERROR",
            "cname": [], "answers": ["198.51.100.10"], "ttl": 60, "attempts": 1, "ms": 3,
            "inferred": None, "error": None}

    def test_records_that_break_the_format_are_refused(self):
        good = self.GOOD
        inferred = {**good, "subnet": "10.1.0.0/16", "inferred": "10.0.0.0/16", "attempts": 0,
                    "ms": None}
        failed = {**good, "ecs": None, "echo": None, "scope": None, "rcode": None, "answers": [],
                  "ttl": None, "ms": None, "attempts": 2, "error": "exchanging: no reply"}
        checked = {**good, "subnet": "10.20.0.0/16", "check": "10.0.0.0/16", "agrees": False}
        refined = {**good, "subnet": "10.20.7.0/24", "parent": "10.20.0.0/16", "scope": 24,
                   "echo": "10.20.7.0/24/24"}
        ipv6 = {**good, "type": "AAAA", "subnet": "2001:db8::/44", "echo": "2001:db8::/44/42",
                "scope": 42, "answers": ["2001:db8:a::60"]}
        for name, record in (("good", good), ("inferred", inferred), ("failed", failed),
                             ("checked", checked), ("refined", refined), ("ipv6", ipv6)):
            with self.subTest(valid=name):
                self.assertEqual(record_schema.errors([record]), [])
        missing = dict(good)
        del missing["parent"]
        cases = {
            "a field missing": missing,
            "a field of its own": {**good, "port": 53},
            "type not A or AAAA": {**good, "type": "MX"},
            "subnet without a prefix": {**good, "subnet": "10.0.0.0"},
            "subnet of a host name": {**good, "subnet": "www.example.test/16"},
            "ecs not one of the four": {**good, "ecs": "present"},
            "echo without a scope": {**good, "echo": "10.0.0.0/16"},
            "scope as text": {**good, "scope": "8"},
            "answers null": {**good, "answers": None},
            "answers of names": {**good, "answers": ["www.example.test"]},
            "cname a text": {**good, "cname": "edge.example.test"},
            "ttl negative": {**good, "ttl": -1},
            "attempts null": {**good, "attempts": None},
            "ms a fraction": {**good, "ms": 1.5},
            "agrees as text": {**checked, "agrees": "true"},
            "agrees without a check": {**good, "agrees": True},
            "an inferred subnet with an attempt": {**inferred, "attempts": 1},
            "an inferred subnet with a time": {**inferred, "ms": 4},
            "no reply but an RCODE": {**failed, "rcode": "NOERROR"},
            "no reply but answers": {**failed, "answers": ["192.0.2.1"]},
            "an absent option with a scope": {**good, "ecs": "absent", "echo": None},
            "an echoed option not shown": {**good, "echo": None},
            "rcode in lower case": {**good, "rcode": "noerror"},
        }
        for name, record in cases.items():
            with self.subTest(invalid=name):
                self.assertNotEqual(record_schema.errors([record]), [], record)

    def test_the_programs_records_fit(self):
        # Runs of the program as it is now: every reply kind the scripted resolvers give, a
        # failure, a pruned grid over Knot, and CSV read back into the JSON form.
        with e2e.WorkFolder() as cwd:
            knot = dnslab.KnotLab().start()
            self.addCleanup(knot.stop)
            records = []
            for args in (["-r", "0", "--prune"], ["-r", "0", "-t", "AAAA", "-g",
                                                  "2001:db8::/40/44"]):
                run = e2e.run_map([*args, dnslab.MAP], f"127.0.0.1:{knot.port}", cwd)
                self.assertEqual(run.status, 0, run.stderr)
                records += json_records(run.stdout)
            run = e2e.run_map(["-r", "0", "-f", "csv", "-g", "10.0.0.0/8/12", dnslab.ALIAS],
                              f"127.0.0.1:{knot.port}", cwd)
            self.assertEqual(run.status, 0, run.stderr)
            records += csv_records(run.stdout)
            for kind in fake_resolver.ECS_KINDS:
                fake = fake_resolver.FakeResolverProcess("ecs", a=["192.0.2.55"], ecs=kind).start()
                self.addCleanup(fake.cleanup)
                run = e2e.run_map(["-g", "10.0.0.0/8/10", "--retries", "0", "--timeout", "2",
                                   "--prune", dnslab.MAP], f"127.0.0.1:{fake.port}", cwd)
                fake.stop()
                records += json_records(run.stdout)
            silent = fake_resolver.FakeResolverProcess("silent").start()
            self.addCleanup(silent.cleanup)
            run = e2e.run_map(["-g", "10.0.0.0/8/9", "--retries", "0", "--timeout", "1",
                               dnslab.MAP], f"127.0.0.1:{silent.port}", cwd)
            records += json_records(run.stdout)
        self.assertEqual({r["ecs"] for r in records},
                         {"echoed", "absent", "mismatch", "scope-out-of-range", None})
        self.assertTrue(any(r["inferred"] for r in records))
        self.assertSchema(records)


class DomainsTest(ServersCase):
    """Several domains, from the command line and from a file, over UDP to Knot and over DoH to
    dnsdist in front of it."""

    @classmethod
    def start_servers(cls):
        cls.certs = tlslab.make_certificates(os.path.join(cls.folder, "certs"))
        cls.knot = cls.serve(dnslab.KnotLab())
        cls.front = cls.serve(tlslab.DnsdistLab(cls.knot.port, cls.certs))
        cls.udp = f"127.0.0.1:{cls.knot.port}"
        cls.counter = cls.serve(fake_resolver.FakeResolverProcess("answer", a=["192.0.2.55"]))

    def test_two_domains_from_a_file_over_udp_and_doh(self):
        for resolver, trust in ((self.udp, None), (self.front.doh, self.certs.bundle)):
            with self.subTest(resolver=resolver), e2e.WorkFolder() as cwd:
                names = write_file(cwd, "domains.txt", f"# the lab's names\n{dnslab.MAP}\n\n"
                                   f"   \n{dnslab.WWW}\n")
                run = e2e.run_map(["-R", resolver, "-i", names, "-r", "0", "--timeout", "10"],
                                  None, cwd, trust=trust)
                self.assertEqual((run.status, run.stderr), (0, ""))
                self.assertLabRun(json_records(run.stdout), [dnslab.MAP, dnslab.WWW],
                                  [resolver], default_grid())

    def test_domains_in_the_order_given(self):
        # (arguments, the resolver as the last positional or None, the domains asked)
        file_domains = [dnslab.MAP, dnslab.WWW]
        cases = [
            (["-R", "UDP", "-i", "FILE"], None, file_domains),
            (["-R", "UDP", "-i", "FILE", dnslab.REFINE, dnslab.EDGE], None,
             [dnslab.REFINE, dnslab.EDGE, *file_domains]),
            (["--domains", "FILE", "--resolver", "UDP", dnslab.EDGE], None,
             [dnslab.EDGE, *file_domains]),
            # Without -R the last of two or more positionals is the resolver.
            (["-i", "FILE", dnslab.REFINE], "UDP", [dnslab.REFINE, *file_domains]),
            ([dnslab.MAP, dnslab.WWW], "UDP", [dnslab.MAP, dnslab.WWW]),
            ([dnslab.WWW], "UDP", [dnslab.WWW]),
            # With -R every positional is a domain.
            (["-R", "UDP", dnslab.WWW, dnslab.MAP, dnslab.EDGE], None,
             [dnslab.WWW, dnslab.MAP, dnslab.EDGE]),
        ]
        for args, resolver, domains in cases:
            with self.subTest(args=args, resolver=resolver), e2e.WorkFolder() as cwd:
                names = write_file(cwd, "domains.txt", "\n".join(file_domains) + "\n")
                args = [names if a == "FILE" else self.udp if a == "UDP" else a for a in args]
                run = e2e.run_map(["-g", SMALL_GRID, "-r", "0", *args],
                                  self.udp if resolver else None, cwd)
                self.assertEqual((run.status, run.stderr), (0, ""))
                self.assertLabRun(json_records(run.stdout), domains, [self.udp],
                                  grid_of(SMALL_GRID))

    def test_a_bad_line_in_the_domain_file(self):
        # (the file's text, the line that is bad)
        cases = [
            (f"{dnslab.MAP}\na..example.test\n", 2),
            (f"# names\n\nhttps://{dnslab.WWW}/\n", 3),
            (f"{dnslab.MAP}\n{dnslab.WWW}\n{'x' * 64}.example.test\n", 3),
            (f"{dnslab.MAP}\n\x1b[31mred\x1b[0m.example.test\n", 2),
            (f".{dnslab.MAP}\n{dnslab.WWW}\n", 1),
        ]
        for text, line in cases:
            with self.subTest(text=text), e2e.WorkFolder() as cwd:
                names = write_file(cwd, "domains.txt", text)
                before = len(self.counter.received())
                run = e2e.run_map(["-R", f"127.0.0.1:{self.counter.port}", "-i", names,
                                   dnslab.EDGE], None, cwd)
                self.assertUsageError(run, names)
                self.assertRegex(run.stderr, rf"\bline {line}\b")
                self.assertNotIn("\x1b", run.stderr)
                self.assertEqual(len(self.counter.received()), before, "a query went out")
        with e2e.WorkFolder() as cwd:
            missing = os.path.join(cwd, "no-such-file.txt")
            run = e2e.run_map(["-R", f"127.0.0.1:{self.counter.port}", "-i", missing], None, cwd)
            self.assertUsageError(run, missing)


class ResolversTest(ServersCase):
    """Every subnet asked of two or three resolvers, one of them the variant Knot."""

    @classmethod
    def start_servers(cls):
        cls.knot = cls.serve(dnslab.KnotLab())
        cls.variant = cls.serve(dnslab.KnotLab(variant=True))
        cls.first = f"127.0.0.1:{cls.knot.port}"
        cls.second = f"127.0.0.1:{cls.variant.port}"

    def summary(self, a: str, b: str, differ: int) -> str:
        return (f"tamsevo-map: {a} and {b}: {GRID_SIZE} subnets compared, {GRID_SIZE - differ} "
                f"agree, {differ} differ")

    def test_two_resolvers_find_the_subnets_where_they_differ(self):
        for qtype in ("A", "AAAA"):
            with self.subTest(type=qtype), e2e.WorkFolder() as cwd:
                run = e2e.run_map(["-R", self.first, "-R", self.second, "-t", qtype, "-r", "0",
                                   dnslab.WWW], None, cwd)
                self.assertEqual(run.status, 0, run.stderr)
                records = json_records(run.stdout)
                self.assertLabRun(records, [dnslab.WWW], [self.first, self.second],
                                  default_grid(), qtype, frozenset([self.second]))
                pairs = zip(records[0::2], records[1::2])
                differ = [a["subnet"] for a, b in pairs if a["answers"] != b["answers"]]
                self.assertEqual(differ, dnslab.differing_subnets())
                self.assertEqual(run.stderr, self.summary(self.first, self.second,
                                                          len(differ)) + "\n")

    def test_one_summary_line_for_each_pair(self):
        # The third is the first Knot again, over TCP: it agrees with the first everywhere.
        third = f"tcp://127.0.0.1:{self.knot.port}"
        resolvers = [self.first, self.second, third]
        differ = len(dnslab.differing_subnets())
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["-R", self.first, "-R", self.second, "--resolver", third, "-r",
                               "0", dnslab.WWW], None, cwd)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertLabRun(json_records(run.stdout), [dnslab.WWW], resolvers, default_grid(),
                          variants=frozenset([self.second]))
        self.assertEqual(sorted(run.stderr.splitlines()), sorted([
            self.summary(self.first, self.second, differ),
            self.summary(self.first, third, 0),
            self.summary(self.second, third, differ),
        ]))


class CheckScopeTest(ServersCase):
    """--prune --check-scope K against a scripted resolver that claims scope 8 everywhere and
    breaks the claim in LIAR_NETS, and one that keeps it."""

    @classmethod
    def start_servers(cls):
        cls.servers = {mode: cls.serve(fake_resolver.FakeResolverProcess(mode))
                       for mode in ("liar", "honest")}

    def run_checked(self, mode: str, *args: str) -> tuple[e2e.Run, list[dict], int]:
        server = self.servers[mode]
        before = len(server.received())
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["-r", "0", "--prune", "--check-scope", "3", *args, dnslab.MAP],
                              f"127.0.0.1:{server.port}", cwd)
        self.assertEqual(run.status, 0, run.stderr)
        records = json_records(run.stdout)
        self.assertSchema(records)
        return run, records, len(server.received()) - before

    def assertClaimsChecked(self, mode: str, run: e2e.Run, records: list[dict],
                            queries: int) -> set[str]:
        """Every claim checked as the server's table says; gives the broken claims' subnets."""
        self.assertEqual([r["subnet"] for r in records], default_grid())
        by_subnet = {r["subnet"]: r for r in records}
        answer = lambda subnet: [fake_resolver.scoped_answer(mode, subnet)]
        slash8 = lambda subnet: ipaddress.ip_network(subnet).supernet(new_prefix=8)
        checks = collections.defaultdict(list)
        covered = collections.Counter()
        for record in records:
            subnet, claim = record["subnet"], record["inferred"] or record["check"]
            if claim is None:
                self.assertEqual((record["answers"], record["agrees"]), (answer(subnet), None),
                                 record)
                continue
            # The claim is a reply that was asked, with scope 8 over the subnet's /8.
            cover = by_subnet[claim]
            self.assertEqual((cover["inferred"], cover["check"], cover["scope"]),
                             (None, None, fake_resolver.CLAIMED_SCOPE), cover)
            self.assertEqual(slash8(subnet), slash8(claim), record)
            self.assertNotEqual(subnet, claim)
            covered[claim] += 1
            if record["inferred"] is not None:
                # An inferred subnet takes its claim's answer, whatever the server would say.
                self.assertEqual((record["check"], record["agrees"], record["answers"]),
                                 (None, None, cover["answers"]), record)
                continue
            checks[claim].append(record)
            self.assertEqual(record["answers"], answer(subnet), record)
            self.assertGreaterEqual(record["attempts"], 1, record)
            # agrees: the same answer set as the claim's own reply, as the table says.
            self.assertEqual(record["agrees"], record["answers"] == cover["answers"], record)
            self.assertEqual(record["agrees"], answer(subnet) == answer(claim), record)
        # Each claim that covered subnets had min(3, covered) of them asked, and no more.
        self.assertTrue(covered)
        for claim, count in covered.items():
            self.assertEqual(len(checks[claim]), min(3, count), claim)
        asked = [r for r in records if r["inferred"] is None]
        self.assertEqual(queries, len(asked))
        broken = {c for c, found in checks.items() if not all(r["agrees"] for r in found)}
        liar_nets = [ipaddress.ip_network(n) for n in fake_resolver.LIAR_NETS]
        lying = {c for c in checks if mode == "liar" and slash8(c) in liar_nets}
        self.assertEqual(broken, lying)
        self.assertIn(f"tamsevo-map: {len(checks)} scope claims checked, {len(broken)} broken\n",
                      run.stderr)
        return broken

    def test_the_lying_claims_are_flagged_and_no_honest_one(self):
        for mode in ("liar", "honest"):
            with self.subTest(mode=mode):
                broken = self.assertClaimsChecked(mode, *self.run_checked(mode, "--seed", "7"))
                if mode == "liar":
                    nets = {str(ipaddress.ip_network(c).supernet(new_prefix=8)) for c in broken}
                    self.assertEqual(nets, set(fake_resolver.LIAR_NETS))

    def test_a_seed_repeats_its_checks(self):
        # One lookup at a time: the claims come in the same order, so a seed picks the same
        # subnets and another seed other ones.
        picked = {}
        for seed in ("7", "7", "8"):
            run, records, queries = self.run_checked("liar", "-j", "1", "--seed", seed)
            self.assertClaimsChecked("liar", run, records, queries)
            picked.setdefault(seed, []).append(
                [(r["subnet"], r["check"]) for r in records if r["check"] is not None])
        self.assertEqual(picked["7"][0], picked["7"][1])
        self.assertNotEqual(picked["7"][0], picked["8"][0])

    def test_check_scope_needs_prune(self):
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["--check-scope", "3", dnslab.MAP],
                              f"127.0.0.1:{self.servers['honest'].port}", cwd)
        self.assertUsageError(run, "--check-scope", "--prune")


class RefineTest(ServersCase):
    """--refine MAXLEN over the Knot lab's refine name, every query counted by a relay in front
    of Knot."""

    @classmethod
    def start_servers(cls):
        cls.knot = cls.serve(dnslab.KnotLab())
        cls.relay = cls.serve(udp_relay.UdpRelayProcess("127.0.0.1", cls.knot.port, dns=True))
        cls.resolver = f"127.0.0.1:{cls.relay.port}"

    def refine(self, *args: str) -> tuple[list[dict], list[str]]:
        """The records of a run over the relay, and the client subnets of its queries."""
        before = len(self.relay.queries())
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["-r", "0", *args, dnslab.REFINE], self.resolver, cwd)
        self.assertEqual((run.status, run.stderr), (0, ""))
        queries = self.relay.queries()[before:]
        self.assertEqual({q["qname"] for q in queries}, {dnslab.REFINE + "."})
        records = json_records(run.stdout)
        self.assertSchema(records)
        return records, [q["ecs"] for q in queries]

    def assertRefined(self, records: list[dict], grid: list[str], most: int | None) -> None:
        """The grid cells in order, each followed by the networks its split asks (each after the
        network split to make it, those of one split in address order), answered as the lab's
        table says."""
        expected = []
        for cell in grid:
            expected.append((cell, None))
            expected += dnslab.refined_subnets(cell, most) if most else []
        got = [(r["subnet"], r["parent"]) for r in records]
        self.assertEqual(collections.Counter(got), collections.Counter(expected))
        self.assertEqual([s for s, parent in got if parent is None], grid)
        seen = set()
        last_child = {}
        cell = None
        for subnet, parent in got:
            if parent is None:
                cell = subnet
            else:
                self.assertIn(parent, seen, f"{subnet} before the record of {parent}")
                self.assertTrue(ipaddress.ip_network(subnet).subnet_of(
                    ipaddress.ip_network(cell)), f"{subnet} after the record of cell {cell}")
                previous = last_child.get(parent)
                if previous is not None:
                    self.assertLess(ipaddress.ip_network(previous), ipaddress.ip_network(subnet))
                last_child[parent] = subnet
            seen.add(subnet)
        for record in records:
            answers, scope, ttl = dnslab.refine_expected(record["subnet"])
            want = {"answers": answers, "scope": scope, "ttl": ttl, "rcode": "NOERROR",
                    "ecs": "echoed", "inferred": None, "check": None, "error": None}
            self.assertEqual({k: record[k] for k in want}, want, record)

    def test_refine_asks_the_finer_networks_and_nothing_more(self):
        # MAXLEN 24: the /24s of four cells, the /20s of 200.30.0.0/16 and the /24s of one of
        # them. MAXLEN 20: every split stops at /20. Without --refine, the grid alone.
        for most in (24, 20, None):
            with self.subTest(most=most):
                args = ["--refine", str(most)] if most else []
                records, asked = self.refine(*args)
                self.assertRefined(records, default_grid(), most)
                # Each network asked once: no more queries than the splits need.
                self.assertEqual(collections.Counter(asked),
                                 collections.Counter(r["subnet"] for r in records))
                refined = [r for r in records if r["parent"] is not None]
                if most:
                    self.assertTrue(refined)
                    self.assertTrue(all(int(r["subnet"].split("/")[1]) <= most for r in refined))
                    # The lab's finer answers were found: every fine /24 or /20 entry inside
                    # a split cell answered its own network.
                    found = {a for r in refined for a in r["answers"]}
                    for net, answer in dnslab.REFINE_FINE:
                        if ipaddress.ip_network(net).prefixlen <= most:
                            self.assertIn(answer, found, net)
                else:
                    self.assertEqual(refined, [])

    def test_a_split_makes_at_most_4096_networks(self):
        # 60.70.0.0/16 answers with scope 30: refined up to /32 it splits into 4,096 /28s, the
        # first of which answers with scope 30 again and splits into four /30s.
        cell = "60.70.0.0/16"
        records, asked = self.refine("-g", f"{cell}/16", "--refine", "32")
        self.assertRefined(records, [cell], 32)
        self.assertEqual(len(records), 1 + dnslab.REFINE_MOST_CHILDREN + 4)
        self.assertEqual(sorted(asked), sorted(r["subnet"] for r in records))
        children = collections.Counter(r["parent"] for r in records if r["parent"])
        self.assertEqual(max(children.values()), dnslab.REFINE_MOST_CHILDREN)


class ResumeTest(ServersCase):
    """-o FILE --resume over two domains and two scripted resolvers that record every query:
    runs killed with SIGKILL at three points, files cut by hand, and files of other runs."""

    RECORDS = 2 * GRID_SIZE * 2  # two domains, two resolvers

    @classmethod
    def start_servers(cls):
        cls.fakes = [cls.serve(fake_resolver.FakeResolverProcess("subnet")) for _ in range(2)]
        cls.resolvers = [f"127.0.0.1:{f.port}" for f in cls.fakes]
        cls.names = write_file(cls.folder, "domains.txt", f"{dnslab.MAP}\n{dnslab.WWW}\n")
        cls.unbroken = {}

    def study(self, out: str, *args: str) -> list[str]:
        return ["-R", self.resolvers[0], "-R", self.resolvers[1], "-i", self.names, "-o", out,
                *args]

    def queries(self) -> int:
        return sum(len(f.received()) for f in self.fakes)

    def reference(self, fmt: str) -> str:
        """The output of the unbroken study in format fmt (run once)."""
        if fmt not in self.unbroken:
            with e2e.WorkFolder() as cwd:
                out = os.path.join(cwd, f"map.{fmt}")
                run = e2e.run_map(self.study(out, "-r", "0", "-f", fmt), None, cwd)
                self.assertEqual(run.status, 0, run.stderr)
                self.unbroken[fmt] = read_text(out)
        return self.unbroken[fmt]

    def records_of(self, text: str, fmt: str) -> list[dict]:
        records = json_records(text) if fmt == "jsonl" else csv_records(text)
        self.assertEqual(len(records), self.RECORDS)
        self.assertEqual([(r["domain"], r["resolver"], r["subnet"]) for r in records],
                         [(d, r, s) for d in (dnslab.MAP, dnslab.WWW) for s in default_grid()
                          for r in self.resolvers])
        return records

    def resume(self, cwd: str, out: str, fmt: str, kept_text: str) -> None:
        """Resumes the study in out, which holds kept_text; checks that the file ends as the
        unbroken study's and that only the records missing were asked."""
        whole = kept_text[: kept_text.rfind("\n") + 1]
        header = 1 if fmt == "csv" and whole else 0
        missing = self.RECORDS - (whole.count("\n") - header)
        before = self.queries()
        run = e2e.run_map(self.study(out, "-r", "0", "-f", fmt, "--resume"), None, cwd)
        self.assertEqual((run.status, run.stdout), (0, ""), run.stderr)
        text = read_text(out)
        self.assertTrue(text.startswith(whole), "a whole record of the first run was changed")
        records = self.records_of(text, fmt)
        self.assertEqual(without_time(records),
                         without_time(self.records_of(self.reference(fmt), fmt)))
        self.assertEqual(self.queries() - before, missing)
        if fmt == "jsonl":
            self.assertSchema(records)

    def test_a_killed_run_resumes_to_the_unbroken_records(self):
        # SIGKILL once the file holds a number of lines drawn in each part of the run (the
        # rate keeps it going seconds past the last kill point), then the same study resumed.
        draw = random.Random()
        points = [("jsonl", draw.randint(1, 300)), ("jsonl", draw.randint(900, 1400)),
                  ("jsonl", draw.randint(1900, 2300)), ("csv", draw.randint(400, 1800))]
        for fmt, lines in points:
            with self.subTest(format=fmt, lines=lines), e2e.WorkFolder() as cwd:
                out = os.path.join(cwd, f"map.{fmt}")
                args = self.study(out, "-r", "200", "-f", fmt)
                proc = e2e.start_map(args, None, cwd)
                seen, running = 0, False
                try:
                    deadline = time.monotonic() + e2e.WAIT_LIMIT
                    while time.monotonic() < deadline and proc.poll() is None:
                        if os.path.exists(out):
                            with open(out, "rb") as f:
                                seen = f.read().count(b"\n")
                        if seen >= lines:
                            break
                        time.sleep(0.01)
                    running = proc.poll() is None
                finally:
                    proc.kill()
                    proc.communicate(timeout=e2e.WAIT_LIMIT)
                self.assertTrue(running, f"the run ended before it wrote {lines} lines")
                self.assertGreaterEqual(seen, lines)
                self.resume(cwd, out, fmt, read_text(out))

    def test_a_cut_or_whole_file_resumes(self):
        # (format, what the file keeps of the unbroken output)
        def first_lines(count: int, extra: int = 0):
            return lambda text: "".join(text.splitlines(True)[:count]) + \
                text.splitlines(True)[count][:extra]

        cases = [
            ("jsonl", "empty", lambda text: ""),
            ("jsonl", "the first record", first_lines(1)),
            ("jsonl", "cut in the first record", first_lines(0, 40)),
            ("jsonl", "cut in record 1001", first_lines(1000, 120)),
            ("jsonl", "cut before the last line feed", lambda text: text[:-1]),
            ("jsonl", "whole", lambda text: text),
            ("csv", "the header", first_lines(1)),
            ("csv", "cut in record 700", first_lines(700, 30)),
            ("csv", "whole", lambda text: text),
        ]
        for fmt, name, keep in cases:
            with self.subTest(format=fmt, file=name), e2e.WorkFolder() as cwd:
                kept = keep(self.reference(fmt))
                out = write_file(cwd, f"map.{fmt}", kept)
                self.resume(cwd, out, fmt, kept)

    def test_a_file_of_another_run_is_refused(self):
        grid = "10.0.0.0/8/12"
        # (what differs, the changed arguments)
        cases = [
            ("domain", ["-R", "R0", "-i", "OTHER", "-g", grid]),
            ("resolver", ["-R", "R1", "-i", "NAMES", "-g", grid]),
            ("grid", ["-R", "R0", "-i", "NAMES", "-g", "20.0.0.0/8/12"]),
            ("type", ["-R", "R0", "-i", "NAMES", "-g", grid, "-t", "AAAA"]),
            ("format", ["-R", "R0", "-i", "NAMES", "-g", grid, "-f", "csv"]),
        ]
        for words, args in cases:
            with self.subTest(differs=words), e2e.WorkFolder() as cwd:
                out = os.path.join(cwd, "map.jsonl")
                other = write_file(cwd, "other.txt", f"{dnslab.WWW}\n{dnslab.MAP}\n")
                run = e2e.run_map(["-R", self.resolvers[0], "-i", self.names, "-g", grid,
                                   "-o", out], None, cwd)
                self.assertEqual(run.status, 0, run.stderr)
                cut = "".join(read_text(out).splitlines(True)[:10]) + '{"domain":"ma'
                write_file(cwd, "map.jsonl", cut)
                names = {"R0": self.resolvers[0], "R1": self.resolvers[1], "OTHER": other,
                         "NAMES": self.names}
                before = self.queries()
                run = e2e.run_map([*[names.get(a, a) for a in args], "-o", out, "--resume"],
                                  None, cwd)
                self.assertUsageError(run, words)
                self.assertEqual(read_text(out), cut)
                self.assertEqual(self.queries(), before, "a query went out")

    def test_resume_needs_an_output_file(self):
        with e2e.WorkFolder() as cwd:
            run = e2e.run_map(["-R", self.resolvers[0], "--resume", dnslab.MAP], None, cwd)
        self.assertUsageError(run, "--resume", "-o")


if __name__ == "__main__":
    e2e.main()
