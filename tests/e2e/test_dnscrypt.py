"""Full sweeps over DNSCrypt through dnsdist in front of the Knot lab: over IPv4 and IPv6 server
addresses, A and AAAA, es-version 2 (the higher serial of two certificates) and es-version 1,
and through a port whose every UDP reply is truncated, so that each exchange goes on over TCP.
Each report must equal the plain UDP sweep's. Then what the binary makes of a stamp it cannot
use: a wrong provider key (every certificate refused), a key of the wrong length (refused when
the client is opened), and a silent resolver (time-outs without a "response received" line)."""

import collections

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

import dnscryptlab
import stamps

LOOKUPS = 1 + len(dnslab.GRID)  # the probe and one per subnet
FAILURE = "can't make DNS request (attempts left 0): "


def report_of(run: e2e.Run) -> str:
    """The report at the end of a run: from the header rule on."""
    at = run.stdout.rfind(e2e.HEADER_RULE)
    return run.stdout[at:] if at >= 0 else run.stdout[-200:]


class DnsCryptTest(e2e.LabCase):
    LAB_PREFIX = "tamsevo-dnscrypt-"

    @classmethod
    def start_labs(cls, labs: e2e.Labs) -> None:
        cls.provider = dnscryptlab.make_provider(labs.folder)
        cls.knot = labs.start(dnslab.KnotLab())
        cls.dnsdist = labs.start(dnscryptlab.DnsCryptLab(cls.knot.port, cls.provider))

    def sweep(self, resolver: str, *extra: str) -> e2e.Run:
        with e2e.WorkFolder() as cwd:
            return e2e.run_tamsevo(["-u", dnslab.WWW, "-d", resolver, "-p", "0", *extra], cwd)

    def test_sweeps_equal_the_plain_udp_report(self):
        plain = {version: self.sweep(f"127.0.0.1:{self.knot.port}", "-v", str(version))
                 for version in (4, 6)}
        cases = [
            ("IPv4, es-version 2", self.dnsdist.stamp(), 4),
            ("IPv6, es-version 2", self.dnsdist.stamp("::1"), 4),
            ("IPv6, AAAA", self.dnsdist.stamp("::1"), 6),
            ("IPv4, AAAA", self.dnsdist.stamp(), 6),
            ("IPv4, es-version 1", self.dnsdist.stamp_v1(), 4),
            ("every UDP reply truncated", self.dnsdist.stamp_tc(), 4),
        ]
        for label, stamp, version in cases:
            with self.subTest(case=label):
                run = self.sweep(stamp, "-v", str(version))
                self.assertSweepRun(run, dnslab.WWW, version, ech=True)
                self.assertEqual(report_of(run), report_of(plain[version]))
                self.assertNotIn("response received", run.stdout)

        # Every query reached the truncating port twice, over UDP and then over TCP.
        def ids(lines):
            return collections.Counter(line.rsplit(" ", 1)[-1] for line in lines)

        udp = self.dnsdist.logged(self.dnsdist.tc_udp_log)
        tcp = self.dnsdist.logged(self.dnsdist.tc_tcp_log)
        self.assertEqual(len(udp), LOOKUPS)
        self.assertEqual(ids(tcp), ids(udp))

    def test_stamps_that_cannot_be_used(self):
        port = self.dnsdist.port
        other_key = bytes(range(32))
        short_key = self.provider.public_key[:31]
        short_stamp = stamps.dnscrypt_stamp(f"127.0.0.1:{port}", short_key)
        certificate = (f"fetching dnscrypt certificate {dnscryptlab.PROVIDER_NAME}. from "
                       f"127.0.0.1:{port}: ")
        cases = [
            # -s concerns TLS certificates only: a DNSCrypt certificate is checked all the same.
            ("another provider key, -s", stamps.dnscrypt_stamp(f"127.0.0.1:{port}", other_key),
             ["-s"], FAILURE + certificate + "no usable certificate: record 1 (serial 2): bad "
             "signature; record 2 (serial 1): bad signature"),
            ("a key of 31 octets", short_stamp, [],
             f"Can't create an upstream: failed to parse {short_stamp}: dnscrypt stamp: provider "
             "public key is 31 octets, not 32"),
        ]
        for label, stamp, extra, line in cases:
            with self.subTest(case=label):
                run = self.sweep(stamp, "-r", "0", *extra)
                self.assertEqual(run.status, 0)
                self.assertEqual(run.stderr, "")
                rest = self.assertStartup(run)
                self.assertEqual([l for l in rest if l.startswith(("can't", "Can't"))],
                                 [line] * LOOKUPS)
                self.assertTrue(run.stdout.endswith(e2e.NO_IPS), run.stdout[-300:])

    def test_silent_resolver_times_out_without_a_response_received_line(self):
        silent = fake_resolver.FakeResolverProcess("silent").start()
        self.addCleanup(silent.cleanup)
        stamp = stamps.dnscrypt_stamp(f"127.0.0.1:{silent.port}", self.provider.public_key)
        run = self.sweep(stamp, "-t", "1", "-r", "0")
        silent.stop()
        self.assertEqual(run.status, 0)
        rest = self.assertStartup(run)
        failures = [l for l in rest if l.startswith("can't make DNS request")]
        self.assertEqual(len(failures), LOOKUPS)
        prefix = (f"{FAILURE}fetching dnscrypt certificate {dnscryptlab.PROVIDER_NAME}. from "
                  f"127.0.0.1:{silent.port}: over udp: ")
        for line in failures:
            self.assertTrue(line.startswith(prefix), line)
            self.assertIn("i/o timeout; over tcp: ", line)
            self.assertTrue(line.endswith("i/o timeout"), line)
        self.assertNotIn("response received", run.stdout)
        # The certificate query, once over UDP and once over TCP per lookup; nothing sealed.
        received = silent.received()
        self.assertEqual(collections.Counter(r["transport"] for r in received),
                         {"udp": LOOKUPS, "tcp": LOOKUPS})
        self.assertEqual({(r["qname"], r["qtype"]) for r in received},
                         {(f"{dnscryptlab.PROVIDER_NAME}.", dnscryptlab.TYPE_TXT)})


if __name__ == "__main__":
    e2e.main()
