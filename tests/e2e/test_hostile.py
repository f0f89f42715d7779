"""Full sweeps against the scripted fake resolver in its hostile mode: one grid subnet in three,
and the HTTPS-record probe, get malformed replies (pointer loops and chains, bad label types,
over-long names, lying lengths and counts, bad EDNS options and SvcParams, cut messages), each
carrying decoy addresses. Every hostile reply must cost its lookup one failed attempt with the
parser's error text, and nothing else: the run ends with status 0, and the report lists exactly
the good answers of the other subnets."""

import collections

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

# The error text each hostile reply must end in.
REASONS = {
    "pointer-loop": "dns: compression pointer loop in domain name",
    "pointer-forward": "dns: bad compression pointer in domain name",
    "pointer-outside": "dns: bad compression pointer in domain name",
    "pointer-chain": "dns: too many compression pointers in domain name",
    "label-type": "dns: bad label type in domain name",
    "name-too-long": "dns: domain name exceeds 255 octets",
    "rdlength-past-end": "dns: bad rdlength: record data runs past the message",
    "counts-over-promise": "dns: message ends before the answer section it counts",
    "option-past-record": "dns: overflow unpacking octets in OPT record",
    "svcb-keys-disordered": "dns: svcb keys not in strictly increasing order in HTTPS record",
    "cut-mid-record": "dns: overflow unpacking uint32",
    "short-header": "dns: message shorter than its header",
    "a-too-long": "dns: bad rdlength in A record",
}


class HostileRepliesTest(e2e.TamsevoCase):
    def test_hostile_replies_cost_one_attempt_each(self):
        self.assertEqual(set(REASONS), set(fake_resolver.HOSTILE_NAMES))
        for scheme, version in (("", 4), ("tcp://", 6)):
            with self.subTest(scheme=scheme, version=version), e2e.WorkFolder() as cwd:
                fake = fake_resolver.FakeResolverProcess("hostile").start()
                self.addCleanup(fake.cleanup)
                address = f"{scheme}127.0.0.1:{fake.port}"
                args = ["-u", dnslab.WWW, "-d", address, "-v", str(version), "-r", "0", "-p", "0",
                        "-t", "2"]
                try:
                    run = e2e.run_tamsevo(args, cwd)
                finally:
                    fake.stop()
                self.check_run(run, address, version)
                # One query each, all over the transport asked for: no repeat, no fall-back.
                transports = collections.Counter(r["transport"] for r in fake.received())
                self.assertEqual(transports, {"tcp" if scheme else "udp": 1 + len(dnslab.GRID)})

    def check_run(self, run: e2e.Run, address: str, version: int) -> None:
        qtype = 28 if version == 6 else 1
        subnets = [dnslab.subnet_text(a, b) for a, b in dnslab.GRID]
        good = {s: dnslab.address_text(fake_resolver.good_address(s, qtype)) for s in subnets
                if fake_resolver.hostile_kind(s) is None}
        kinds = [fake_resolver.hostile_kind(None)]
        kinds += [fake_resolver.hostile_kind(s) for s in subnets if s not in good]
        self.assertEqual(set(kinds), set(REASONS), "every hostile kind is sent")

        self.assertEqual(run.stderr, "")
        self.assertEqual(run.status, 0, run.stdout[-2000:])
        self.assertLogMirrorsStdout(run)
        rest = self.assertStartup(run)
        self.assertNotIn(e2e.PROBE_PREFIX, run.stdout)
        self.assertNotIn("Can't make DNS request", run.stdout)
        self.assertNotIn(fake_resolver.DECOY_A, run.stdout)
        self.assertNotIn(fake_resolver.DECOY_AAAA, run.stdout)
        proto = "tcp" if address.startswith("tcp://") else "udp"
        prefix = (f"can't make DNS request (attempts left 0): exchanging with {address} "
                  f"over {proto}: ")
        failures = [line for line in rest if line.startswith("can't make DNS request")]
        self.assertEqual(collections.Counter(failures),
                         collections.Counter(prefix + REASONS[k] for k in kinds))
        self.assertEqual([line for line in rest if line.startswith("Requesting ")],
                         e2e.requesting_lines())

        addresses = sorted(set(good.values()), key=lambda t: t.encode())
        report = e2e.report_text(addresses, False)
        self.assertTrue(run.stdout.endswith(report), run.stdout[-1500:])
        collection = run.stdout[: len(run.stdout) - len(report)].split("\n")
        collection = collection[collection.index(e2e.requesting_lines()[-1]) + 1 : -1]
        collection = [line for line in collection if line not in failures]
        per_batch = [[good[s] for s in subnets if s.startswith(f"{a}.") and s in good]
                     for a in dnslab.GRID_OCTETS]
        self.assertCollection(collection, per_batch)


if __name__ == "__main__":
    e2e.main()
