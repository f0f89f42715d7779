"""Full sweeps over DNS over QUIC and DNS over HTTPS over HTTP/3, against QUIC stacks that are
not ours: caddy (quic-go) for HTTP/3 in front of dnsdist and Knot, @matrixai/quic (quiche) for
DNS over QUIC, and our own ngtcp2 DoQ server. The report must equal the plain DNS one, computed
from the lab's data, with every certificate verified against the test CA, which each run trusts
through its own mount namespace."""

import dataclasses
import os
import re

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab

import quiclab
import stamps
import tlslab

USER = "alice"
PASSWORD = "h3-Pa55word"


@dataclasses.dataclass
class Case:
    label: str
    resolver: callable  # gives the -d value from the test class
    version: int = 4
    trusted: bool = True  # run with the test CA as the trust store
    extra: list = dataclasses.field(default_factory=list)


CASES = [
    Case("DoQ ngtcp2", lambda t: t.doq.quic),
    Case("DoQ ngtcp2 over ::1", lambda t: f"quic://[::1]:{t.doq.port}"),
    Case("DoQ ngtcp2 by name, AAAA", lambda t: f"quic://localhost:{t.doq.port}", 6),
    Case("DoQ stamp with server IP",
         lambda t: stamps.doq_stamp("127.0.0.1", f"localhost:{t.doq.port}")),
    # The stamp pins the server's certificate, besides the check against the trust store.
    Case("DoQ stamp pinning the certificate",
         lambda t: stamps.doq_stamp("127.0.0.1", f"localhost:{t.doq.port}",
                                    [stamps.certificate_hash(t.certs.server)])),
    Case("DoQ quiche", lambda t: t.matrix.quic),
    Case("h3 caddy", lambda t: t.caddy.h3),
    # The :authority of an IPv6 address carries brackets.
    Case("h3 caddy over ::1", lambda t: f"h3://[::1]:{t.caddy.https_port}/dns-query"),
    Case("h3 caddy by name, AAAA", lambda t: f"h3://localhost:{t.caddy.https_port}/dns-query", 6),
    # The machine's trust store does not know the test CA: only -s lets this through.
    Case("h3 caddy, -s without the test CA", lambda t: t.caddy.h3, trusted=False, extra=["-s"]),
    Case("DoQ quiche, -s without the test CA", lambda t: t.matrix.quic, trusted=False,
         extra=["-s"]),
]


def redacted(args: list[str]) -> list[str]:
    return [a.replace(f":{PASSWORD}@", ":xxxxx@") for a in args]


class QuicSweepTest(e2e.LabCase):
    LAB_PREFIX = "tamsevo-quic-sweep-"

    @classmethod
    def start_labs(cls, labs: e2e.Labs) -> None:
        missing = quiclab.npm_peer_missing()
        if missing:
            raise AssertionError(missing)
        cls.certs = tlslab.make_certificates(labs.folder)
        cls.knot = labs.start(dnslab.KnotLab())
        cls.dnsdist = labs.start(tlslab.DnsdistLab(cls.knot.port, cls.certs))
        cls.caddy = labs.start(quiclab.CaddyLab(cls.dnsdist.http_port, cls.certs, USER, PASSWORD))
        server = e2e.lab_program("tamsevo_doq_server")
        cls.doq = labs.start(quiclab.DoqServer(server, cls.knot.port, cls.certs))
        cls.matrix = labs.start(quiclab.MatrixDoqPeer(cls.knot.port, cls.certs))

    def test_full_sweep_over_each_stack(self):
        for case in CASES:
            with self.subTest(case=case.label), e2e.WorkFolder() as cwd:
                # A generous time limit: on a busy machine a slow handshake must not show as a
                # failed attempt in an otherwise exact run.
                args = ["-u", dnslab.WWW, "-d", case.resolver(self), "-p", "0", "-t", "10",
                        "-v", str(case.version), *case.extra]
                trust = self.certs.bundle if case.trusted else None
                run = e2e.run_tamsevo(args, cwd, trust=trust)
                self.assertSweepRun(run, dnslab.WWW, case.version, ech=True)

    def test_certificate_refused(self):
        """Without the test CA in the trust store (and without -s) both stacks are refused
        before any request, and so is a DoQ stamp whose pin matches no certificate of the
        chain."""
        other_pin = stamps.certificate_hash(self.certs.unknown_ca)
        pinned = stamps.doq_stamp("127.0.0.1", f"localhost:{self.doq.port}", [other_pin])
        cases = [
            (self.caddy.h3, rf"requesting {re.escape(self.caddy.h3.replace('h3://', 'https://'))}: "
                            r"Error in the certificate verification: .+"),
            (self.matrix.quic, rf"handshaking with {re.escape(self.matrix.quic)}: "
                               r"Error in the certificate verification: .+"),
            (pinned, rf"handshaking with quic://localhost:{self.doq.port}: Error in the "
                     r"certificate verification: no certificate of the chain matches the pinned "
                     r"certificate hashes"),
        ]
        for address, error in cases:
            with self.subTest(address=address), e2e.WorkFolder() as cwd:
                args = ["-u", dnslab.WWW, "-d", address, "-p", "0", "-r", "0", "-t", "10"]
                trust = self.certs.bundle if address == pinned else None
                run = e2e.run_tamsevo(args, cwd, trust=trust)
                self.assertEqual(run.status, 0, run.stdout[-2000:])
                self.assertTrue(run.stdout.endswith("\n" + e2e.NO_IPS), run.stdout[-1500:])
                failures = [l for l in run.lines() if l.startswith("can't make DNS request")]
                self.assertEqual(len(failures), 1 + len(dnslab.GRID))
                for line in failures:
                    self.assertRegex(line, r"^can't make DNS request \(attempts left 0\): "
                                     + error + "$")

    def test_h3_basic_authentication(self):
        """The proxy answers its private path only with the right credentials; the password
        never shows."""
        private = f"{USER}:{PASSWORD}@127.0.0.1:{self.caddy.https_port}{quiclab.PRIVATE_PATH}"
        self.caddy.warm_credentials()
        with e2e.WorkFolder() as cwd:
            args = ["-u", dnslab.WWW, "-d", f"h3://{private}", "-p", "0", "-t", "10"]
            run = e2e.run_tamsevo(args, cwd, trust=self.certs.bundle)
        self.assertNotIn(PASSWORD, run.stdout + run.stderr)
        self.assertSweepRun(dataclasses.replace(run, args=redacted(args)), dnslab.WWW, 4,
                            ech=True, exact_probe=True)

        wrong = private.replace(PASSWORD, "not-" + PASSWORD)
        with e2e.WorkFolder() as cwd:
            # Every lookup waits for caddy's slow check of a password it has not seen.
            args = ["-u", dnslab.WWW, "-d", f"h3://{wrong}", "-p", "0", "-r", "0", "-t", "60"]
            run = e2e.run_tamsevo(args, cwd, trust=self.certs.bundle)
        shown = f"https://{USER}:xxxxx@127.0.0.1:{self.caddy.https_port}{quiclab.PRIVATE_PATH}"
        failures = [l for l in run.lines() if l.startswith("can't make DNS request")]
        self.assertEqual(len(failures), 1 + len(dnslab.GRID))
        self.assertEqual(set(failures), {"can't make DNS request (attempts left 0): expected "
                                         f"status 200, got 401 from {shown}"})
        self.assertNotIn("not-" + PASSWORD, run.stdout)


if __name__ == "__main__":
    e2e.main()
