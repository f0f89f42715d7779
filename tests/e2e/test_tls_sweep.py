"""Full sweeps over DNS over TLS and DNS over HTTPS: through dnsdist (HTTP/2) and unbound (a
caching resolver with its subnet cache, HTTP/2) in front of the Knot lab, and through the
scripted HTTPS server (HTTP/1.1). The report must equal the plain DNS one, computed from the
lab's data, with every certificate verified against the machine's trust store with the test CA
appended, which each run trusts through its own mount namespace. That trust store is read once
per run, and not at all with -s."""

import base64
import dataclasses
import os
import shutil
import tempfile

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab

import tls_fault_server
import tlslab

USER = "alice"
PASSWORD = "s3cret-Pa55"
GRID_SUBNETS = [dnslab.subnet_text(a, b) for a, b in dnslab.GRID]


@dataclasses.dataclass
class Case:
    label: str
    resolver: callable  # gives the -d value from the test class
    trusted: bool = True  # run with the test CA as the trust store
    extra: list = dataclasses.field(default_factory=list)


CASES = [
    Case("dnsdist DoT", lambda t: t.dnsdist.dot),
    Case("dnsdist DoH", lambda t: t.dnsdist.doh),
    Case("dnsdist DoT over ::1", lambda t: f"tls://[::1]:{t.dnsdist.dot_port}"),
    # A zone by interface name on an address that is not link-local: no name resolution.
    Case("dnsdist DoT over ::1%lo", lambda t: f"tls://[::1%25lo]:{t.dnsdist.dot_port}"),
    Case("dnsdist DoH over ::1%lo",
         lambda t: f"https://[::1%25lo]:{t.dnsdist.doh_port}/dns-query"),
    # A host name: sent as server name and checked against the certificate's DNS name.
    Case("dnsdist DoH by name", lambda t: f"https://localhost:{t.dnsdist.doh_port}/dns-query"),
    # The machine's trust store does not know the test CA: only -s lets this through.
    Case("dnsdist DoH, -s without the test CA", lambda t: t.dnsdist.doh, False, ["-s"]),
    Case("dnsdist DoH over ::1", lambda t: f"https://[::1]:{t.dnsdist.doh_port}/dns-query"),
]

# A run's log line for an attempt that failed, with attempts left or not.
FAILED_ATTEMPT = "an't make DNS request (attempts left "
SWEEPS_IN_A_ROW = 3


@dataclasses.dataclass
class TraceCase:
    label: str
    resolver: callable
    skip_verify: bool
    opens: int  # how often the run opens the trust store


def redacted(args: list[str]) -> list[str]:
    return [a.replace(f":{PASSWORD}@", ":xxxxx@") for a in args]


class TlsSweepTest(e2e.TamsevoCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tamsevo-tls-sweep-")
        cls.certs = tlslab.make_certificates(cls.folder)
        cls.knot = dnslab.KnotLab().start()
        cls.dnsdist = tlslab.DnsdistLab(cls.knot.port, cls.certs)
        cls.unbound = tlslab.UnboundLab(cls.knot.port, cls.certs)
        try:
            cls.dnsdist.start()
            cls.unbound.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for server in (cls.unbound, cls.dnsdist, cls.knot):
            server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_full_sweep_over_each_front_end(self):
        probe_ids = []
        for case in CASES:
            with self.subTest(case=case.label), e2e.WorkFolder() as cwd:
                args = ["-u", dnslab.WWW, "-d", case.resolver(self), "-p", "0", *case.extra]
                trust = self.certs.bundle if case.trusted else None
                run = e2e.run_tamsevo(args, cwd, trust=trust)
                self.assertSweepRun(run, dnslab.WWW, 4, ech=True)
                if "DoH" in case.label:
                    probe_ids.append(e2e.probe_json(run.lines()[6])["Id"])
        # DNS over HTTPS sends message ID 0; the caller gets its own random ID back.
        self.assertTrue(any(probe_ids), probe_ids)

    def test_unbound_sweeps_in_a_row_without_a_failed_attempt(self):
        # A real resolver under a full sweep's load: every attempt of every run succeeds, the
        # later runs answered from unbound's subnet cache. The time-out is generous, so that a
        # slow machine is not taken for a dropped connection.
        for label, resolver in (("DoT", self.unbound.dot), ("DoH", self.unbound.doh)):
            for sweep in range(SWEEPS_IN_A_ROW):
                with self.subTest(transport=label, sweep=sweep + 1), e2e.WorkFolder() as cwd:
                    args = ["-u", dnslab.WWW, "-d", resolver, "-p", "0", "-t", "5"]
                    run = e2e.run_tamsevo(args, cwd, trust=self.certs.bundle)
                    failed = [l for l in run.lines() if FAILED_ATTEMPT in l]
                    self.assertEqual(failed, [], f"{len(failed)} failed attempts")
                    self.assertSweepRun(run, dnslab.WWW, 4, ech=True)

    def test_trust_store_read_once_per_run(self):
        cases = [
            TraceCase("DoT", lambda t: t.dnsdist.dot, False, 1),
            TraceCase("DoH", lambda t: t.dnsdist.doh, False, 1),
            # Nothing is verified, so nothing is read.
            TraceCase("DoT -s", lambda t: t.dnsdist.dot, True, 0),
            TraceCase("DoH -s", lambda t: t.dnsdist.doh, True, 0),
        ]
        for case in cases:
            with self.subTest(case=case.label), e2e.WorkFolder() as cwd:
                trace = os.path.join(cwd, "openat.trace")
                tracer = ["strace", "-f", "--seccomp-bpf", "-e", "trace=openat", "-o", trace]
                args = ["-u", dnslab.WWW, "-d", case.resolver(self), "-p", "0",
                        *(["-s"] if case.skip_verify else [])]
                run = e2e.run_tamsevo(args, cwd, trust=self.certs.bundle, wrapper=tracer)
                with open(trace, encoding="utf-8", errors="replace") as f:
                    opens = [l for l in f if tlslab.SYSTEM_TRUST_STORE in l]
                self.assertEqual(len(opens), case.opens, "".join(opens))
                self.assertSweepRun(run, dnslab.WWW, 4, ech=True)

    def test_http11_request_form_and_credentials(self):
        server = tls_fault_server.TlsFaultServerProcess(
            "doh", "answer", self.certs.server, self.certs.key, self.knot.port).start()
        self.addCleanup(server.cleanup)
        # The address's own query part is dropped: the request carries the dns parameter alone.
        address = f"https://{USER}:{PASSWORD}@127.0.0.1:{server.port}/dns-query?x=1"
        with e2e.WorkFolder() as cwd:
            args = ["-u", dnslab.WWW, "-d", address, "-p", "0"]
            run = e2e.run_tamsevo(args, cwd, trust=self.certs.bundle)
        server.stop()
        self.assertNotIn(PASSWORD, run.stdout)
        self.assertSweepRun(dataclasses.replace(run, args=redacted(args)), dnslab.WWW, 4,
                            ech=True, exact_probe=True)

        requests = server.received()
        self.assertEqual(len(requests), 1 + len(dnslab.GRID), "one request per lookup")
        authorization = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        for request in requests:
            headers = {name.lower(): value for name, value in request["headers"]}
            self.assertEqual((request["method"], request["path"], request["alpn"]),
                             ("GET", "/dns-query", "http/1.1"))
            self.assertIn(request["version"], ("TLSv1.2", "TLSv1.3"))
            self.assertEqual([name for name, _ in request["params"]], ["dns"], request)
            self.assertNotIn("=", request["params"][0][1], "base64url without padding")
            self.assertEqual(headers.get("accept"), "application/dns-message")
            self.assertEqual(headers.get("authorization"), authorization)
            self.assertNotIn("user-agent", headers)
            self.assertNotIn("accept-encoding", headers)
            self.assertEqual(request["dns"]["id"], 0, request["dns"])
        probe, lookups = requests[0]["dns"], [r["dns"] for r in requests[1:]]
        self.assertEqual((probe["qname"], probe["qtype"], probe["ecs"]),
                         (f"{dnslab.WWW}.", 65, None))
        self.assertEqual({(q["qname"], q["qtype"]) for q in lookups}, {(f"{dnslab.WWW}.", 1)})
        self.assertEqual(sorted(q["ecs"] for q in lookups), sorted(GRID_SUBNETS))


if __name__ == "__main__":
    e2e.main()
