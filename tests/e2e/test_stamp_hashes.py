"""DoH and DoT stamps that pin certificate hashes (SHA-256 of a certificate's to-be-signed part),
against the TLS lab: dnsdist's DoT and DoH (HTTP/2) front ends sweep when one hash of the stamp
matches the certificate they present, every lookup fails on the certificate check when none
does, and -s accepts the server whatever its hashes. The scripted DoT and DoH server shows that a
wrong hash fails before any query reaches the server."""

import hashlib
import re

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab

import stamps
import tls_fault_server
import tlslab

LOOKUPS = 1 + len(dnslab.GRID)  # the probe and one per subnet
PIN_FAILURE = re.compile(
    r"can't make DNS request \(attempts left 0\): .*Error in the certificate verification: "
    r"no certificate of the chain matches the pinned certificate hashes$")
WRONG = hashlib.sha256(b"not the certificate of any server here").digest()


def stamp(protocol: str, port: int, hashes: list[bytes]) -> str:
    """A stamp for a server on 127.0.0.1:port named localhost (the test certificate's name)."""
    if protocol == "doh":
        return stamps.doh_stamp("127.0.0.1", f"localhost:{port}", tlslab.DOH_PATH, hashes)
    return stamps.dot_stamp("127.0.0.1", f"localhost:{port}", hashes)


class StampHashTest(e2e.LabCase):
    LAB_PREFIX = "tamsevo-stamp-hashes-"

    @classmethod
    def start_labs(cls, labs: e2e.Labs) -> None:
        cls.certs = tlslab.make_certificates(labs.folder)
        cls.right = stamps.certificate_hash(cls.certs.server)
        cls.knot = labs.start(dnslab.KnotLab())
        cls.dnsdist = labs.start(tlslab.DnsdistLab(cls.knot.port, cls.certs))

    def run_stamp(self, address: str, *extra: str, trusted: bool = True) -> e2e.Run:
        with e2e.WorkFolder() as cwd:
            args = ["-u", dnslab.WWW, "-d", address, "-p", "0", *extra]
            return e2e.run_tamsevo(args, cwd, trust=self.certs.bundle if trusted else None)

    def assertEveryLookupFailsThePin(self, run: e2e.Run) -> None:
        self.assertEqual(run.status, 0)
        rest = self.assertStartup(run)
        failures = [l for l in rest if l.startswith("can't make DNS request")]
        self.assertEqual(len(failures), LOOKUPS, run.stdout[-2000:])
        for line in failures:
            self.assertRegex(line, PIN_FAILURE)
        self.assertTrue(run.stdout.endswith(e2e.NO_IPS))

    def test_dnsdist_front_ends(self):
        ports = {"dot": self.dnsdist.dot_port, "doh": self.dnsdist.doh_port}
        for protocol, port in ports.items():
            with self.subTest(protocol=protocol, hashes="one of two matches"):
                run = self.run_stamp(stamp(protocol, port, [WRONG, self.right]))
                self.assertSweepRun(run, dnslab.WWW, 4, ech=True)
            with self.subTest(protocol=protocol, hashes="none matches"):
                self.assertEveryLookupFailsThePin(
                    self.run_stamp(stamp(protocol, port, [WRONG]), "-r", "0"))
            with self.subTest(protocol=protocol, hashes="none matches, -s"):
                # Not even the test CA is trusted here: -s checks neither chain nor hashes.
                run = self.run_stamp(stamp(protocol, port, [WRONG]), "-s", trusted=False)
                self.assertSweepRun(run, dnslab.WWW, 4, ech=True)

    def test_wrong_hash_fails_before_any_query_is_sent(self):
        for protocol in ("dot", "doh"):
            with self.subTest(protocol=protocol):
                server = tls_fault_server.TlsFaultServerProcess(
                    protocol, "answer", self.certs.server, self.certs.key, self.knot.port).start()
                self.addCleanup(server.cleanup)
                run = self.run_stamp(stamp(protocol, server.port, [WRONG]), "-r", "0")
                server.stop()
                self.assertEveryLookupFailsThePin(run)
                queries = [r for r in server.received() if "dns" in r]
                self.assertEqual(queries, [], "a query reached the server")


if __name__ == "__main__":
    e2e.main()
