"""Every record kind the Knot lab serves, asked through the project's own query builder, plain
client and JSON writer (the tamsevo_kinds_probe program built beside the binary): the JSON text
of each reply equals its line in data/kinds.jsonl, byte for byte, over UDP and over TCP."""

import os
import subprocess

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab

EXPECTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "kinds.jsonl")


def probe_lines() -> list[str]:
    """The probe's input: one query per record of the kinds zone, then the zone's apex, a name
    that does not exist, and an address query with a client-subnet option (whose reply carries
    an OPT record)."""
    lines = [f"{dnslab.kind_name(owner)} {rrtype}" for owner, rrtype, _ in dnslab.KIND_RECORDS]
    lines += [
        f"{dnslab.KINDS_ZONE}. 6",
        f"{dnslab.KINDS_ZONE}. 2",
        f"missing.{dnslab.KINDS_ZONE}. 1",
        f"{dnslab.WWW}. ecs 10.20.0.0/16",
    ]
    return lines


class KindsTest(e2e.TamsevoCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = dnslab.KnotLab().start()

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def run_probe(self, resolver: str, queries: list[str]) -> list[str]:
        probe = os.path.join(os.path.dirname(e2e.BINARY), "tamsevo_kinds_probe")
        proc = subprocess.run([probe, resolver], input="\n".join(queries) + "\n",
                              capture_output=True, text=True, encoding="utf-8",
                              errors="surrogateescape", timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, "")
        return proc.stdout.split("\n")[:-1]

    def test_every_kind_renders_as_expected(self):
        queries = probe_lines()
        with open(EXPECTED, encoding="utf-8", errors="surrogateescape") as f:
            expected = f.read().split("\n")[:-1]
        self.assertEqual(len(expected), len(queries), "one expected line per query")
        for scheme in ("", "tcp://"):
            got = self.run_probe(f"{scheme}127.0.0.1:{self.lab.port}", queries)
            self.assertEqual(len(got), len(queries), got[-3:])
            for query, want, line in zip(queries, expected, got):
                with self.subTest(scheme=scheme, query=query):
                    self.assertEqual(line, want)


if __name__ == "__main__":
    e2e.main()
