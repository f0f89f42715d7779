"""Encrypted transports against the scripted DNS-over-HTTPS and DNS-over-TLS server: bad
certificates (refused unless -s), TLS 1.1 (refused even with -s), HTTP status 404, replies with
a wrong message ID, redirects (at most 10 followed) and a server that never answers. Each fault
gives its own error text in every lookup, and no run waits beyond its time limits."""

import base64
import dataclasses
import re
import time

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab

import tls_fault_server

LOOKUPS = 1 + len(dnslab.GRID)  # the probe and one per subnet
USER = "alice"
PASSWORD = "s3cret-Pa55"
FAILURE = "can't make DNS request (attempts left 0): "
RUN_LIMIT = 300
WAIT_LIMIT = 60.0
REDIRECT_LIMIT = 10


@dataclasses.dataclass
class Case:
    label: str
    protocol: str  # "doh" or "dot"
    mode: str  # the fault server's mode
    cert: str = "server"  # which of the test certificates the server shows
    skip_verify: bool = False  # run with -s
    tls11: bool = False
    hops: int = -1  # redirect mode: redirects before the answer; below 0 for ever
    redirect_status: int = 302
    redirect_host: str | None = None  # redirect mode: an absolute Location to this host
    credentials: bool = False  # user name and password in the address
    # None: the full report. Otherwise the error text after FAILURE as a regular expression,
    # in which ADDR stands for the address as the client names it (password as xxxxx).
    error: str | None = None
    requests: int | None = None  # requests (queries for DNS over TLS) the server must see


def certificate_cases(protocol: str, error: str) -> list[Case]:
    """Each bad certificate: refused before any request without -s, accepted with -s."""
    cases = []
    for cert in ("expired", "wrong_name", "unknown_ca"):
        cases.append(Case(f"{protocol} {cert}", protocol, "answer", cert, error=error,
                          requests=0))
        cases.append(Case(f"{protocol} {cert} -s", protocol, "answer", cert, skip_verify=True,
                          requests=LOOKUPS))
    return cases


REQUESTING = r"requesting ADDR: .+"
CASES = [
    *certificate_cases("doh", REQUESTING),
    *certificate_cases("dot", r".+"),
    # TLS 1.2 is the lowest version: a TLS 1.1 server fails even when certificates are not
    # checked.
    Case("doh TLS 1.1", "doh", "answer", skip_verify=True, tls11=True, error=REQUESTING,
         requests=0),
    Case("dot TLS 1.1", "dot", "answer", skip_verify=True, tls11=True, error=r".+", requests=0),
    Case("doh status 404", "doh", "status404", credentials=True,
         error=r"expected status 200, got 404 from ADDR", requests=LOOKUPS),
    Case("doh reply ID not 0", "doh", "badid", error=r"dns: id mismatch", requests=LOOKUPS),
    Case("dot reply with another ID", "dot", "badid", error=r"(.+: )?dns: id mismatch",
         requests=LOOKUPS),
    Case("doh redirect loop", "doh", "redirect", error=REQUESTING,
         requests=LOOKUPS * (1 + REDIRECT_LIMIT)),
    Case("doh ten redirects", "doh", "redirect", hops=REDIRECT_LIMIT,
         requests=LOOKUPS * (1 + REDIRECT_LIMIT)),
    # Only 301, 302, 303, 307 and 308 are followed; another 3xx with a Location is a failure.
    *[Case(f"doh redirect {status} followed", "doh", "redirect", hops=1,
           redirect_status=status, requests=LOOKUPS * 2) for status in (301, 303, 307, 308)],
    *[Case(f"doh redirect {status} not followed", "doh", "redirect", hops=1,
           redirect_status=status, error=rf"expected status 200, got {status} from ADDR",
           requests=LOOKUPS) for status in (300, 304, 305, 306, 399)],
    # The credentials go along to the address's own origin only, not to another host.
    Case("doh redirect to another host", "doh", "redirect", hops=2, credentials=True,
         redirect_host="localhost", requests=LOOKUPS * 3),
]


@dataclasses.dataclass
class SilentCase:
    protocol: str
    retries: int
    requests: int  # requests of the probe that reach the server


SILENT_CASES = [
    # The first attempt makes one request; each later one finds the HTTP client of the last
    # failure and repeats a timed-out request twice on new clients: 1 + 3 + 3 + 3.
    SilentCase("doh", 3, 10),
    # A failed connection is closed: the retry runs on a new one.
    SilentCase("dot", 1, 2),
]


def shown(address: str) -> str:
    """The address as the client names it in the run log: the password as xxxxx."""
    return address.replace(f":{PASSWORD}@", ":xxxxx@")


class TlsFaultTest(e2e.KnotLabCase):
    def start_server(self, protocol: str, mode: str, cert: str = "server", tls11: bool = False,
                     hops: int = -1, redirect_status: int = 302,
                     redirect_host: str | None = None) -> tls_fault_server.TlsFaultServerProcess:
        server = tls_fault_server.TlsFaultServerProcess(
            protocol, mode, getattr(self.certs, cert), self.certs.key, self.knot.port,
            tls11=tls11, hops=hops, redirect_status=redirect_status,
            redirect_host=redirect_host).start()
        self.addCleanup(server.cleanup)
        return server

    def address(self, server, credentials: bool) -> str:
        if not credentials:
            return server.address
        return server.address.replace("https://", f"https://{USER}:{PASSWORD}@")

    def test_faults(self):
        for case in CASES:
            with self.subTest(case=case.label), e2e.WorkFolder() as cwd:
                server = self.start_server(case.protocol, case.mode, case.cert, case.tls11,
                                           case.hops, case.redirect_status, case.redirect_host)
                address = self.address(server, case.credentials)
                args = ["-u", dnslab.WWW, "-d", address, "-p", "0", "-r", "0"]
                if case.skip_verify:
                    args.append("-s")
                try:
                    run = e2e.run_tamsevo(args, cwd, timeout=RUN_LIMIT, trust=self.certs.bundle)
                finally:
                    server.stop()
                self.assertNotIn(PASSWORD, run.stdout)
                run = dataclasses.replace(run, args=[shown(a) for a in args])
                if case.error is None:
                    self.assertSweepRun(run, dnslab.WWW, 4, ech=True, exact_probe=True)
                else:
                    pattern = re.escape(FAILURE) + case.error.replace(
                        "ADDR", re.escape(shown(address)))
                    self.assertEveryLookupFails(run, pattern)
                requests = [r for r in server.received() if "dns" in r]
                self.assertEqual(len(requests), case.requests, "requests that reached the server")
                if case.credentials:
                    self.assertCredentialsOnlyToTheAddress(requests, case)

    def assertCredentialsOnlyToTheAddress(self, requests: list[dict], case: Case) -> None:
        """Basic authentication reaches the address's own path; a redirect to another host
        gets no Authorization header."""
        expected = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        for request in requests:
            auth = [v for k, v in request["headers"] if k.lower() == "authorization"]
            if case.redirect_host and request["path"] != "/dns-query":
                self.assertEqual(auth, [], request["path"])
            else:
                self.assertEqual(auth, [expected], request["path"])

    def assertEveryLookupFails(self, run: e2e.Run, pattern: str) -> None:
        """A complete run in which the probe and every lookup fail their only attempt with an
        error text that matches pattern, with no time-outs, and nothing is found."""
        self.assertEqual(run.status, 0, run.stdout[-2000:] + run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertLogMirrorsStdout(run)
        rest = self.assertStartup(run)
        self.assertEqual([l for l in rest if l.startswith("Requesting ")], e2e.requesting_lines())
        self.assertTrue(run.stdout.endswith("\n" + e2e.NO_IPS), run.stdout[-1500:])
        self.assertNotIn(e2e.PROBE_PREFIX, run.stdout)
        self.assertFalse([l for l in rest if l.startswith("ERROR ")], "no time-out lines")
        failures = [l for l in rest if l.startswith(FAILURE)]
        self.assertEqual(len(failures), LOOKUPS, "one failure per lookup and the probe")
        for line in failures:
            self.assertRegex(line, "^" + pattern + "$")

    def test_silent_server(self):
        for case in SILENT_CASES:
            with self.subTest(protocol=case.protocol), e2e.WorkFolder() as cwd:
                server = self.start_server(case.protocol, "silent")
                args = ["-u", dnslab.WWW, "-d", server.address, "-p", "0", "-t", "1",
                        "-r", str(case.retries)]
                started = time.monotonic()
                run = self.run_probe_only(args, cwd)
                elapsed = time.monotonic() - started
                server.stop()
                probe = [r["dns"] for r in server.received()
                         if "dns" in r and r["dns"]["qtype"] == 65]
                self.assertEqual(len(probe), case.requests, "probe requests received")
                self.assertProbeTimedOut(run, server.address, case)
                # About one second per request; DNS over TLS allows up to ten per attempt.
                self.assertLess(elapsed, case.requests * 10 + 10)

    def run_probe_only(self, args: list[str], cwd: str) -> e2e.Run:
        """Runs until the probe is over (the sweep's first request is logged), then interrupts
        the run, whose lookups would each wait as long again."""
        proc = e2e.start_tamsevo(args, cwd, trust=self.certs.bundle)
        return e2e.interrupt_after_probe(args, proc, cwd, WAIT_LIMIT)

    def assertProbeTimedOut(self, run: e2e.Run, address: str, case: SilentCase) -> None:
        """Before the sweep: one time-out line per request, each failed attempt's own line
        after the time-out lines of that attempt, the last one with 0 attempts left."""
        self.assertEqual(run.status, 1, run.stdout[-2000:] + run.stderr)
        self.assertLogMirrorsStdout(run)
        rest = self.assertStartup(run)
        probe = rest[: next(i for i, l in enumerate(rest) if l.startswith("Requesting "))]
        addr = re.escape(address)
        if case.protocol == "doh":
            error = rf"requesting {addr}: .+"
            status = f'"{error}"'
        else:
            error = r".+"
            status = r'(".+"|[^\s"=]+)'
        timeout = re.compile(rf"ERROR response received addr={addr} proto=tcp status={status}")
        shape = []
        for line in probe:
            if timeout.fullmatch(line):
                shape.append("E")
                continue
            match = re.fullmatch(r"([Cc])an't make DNS request \(attempts left (\d+)\): " + error,
                                 line)
            self.assertIsNotNone(match, f"unexpected line {line!r}")
            shape.append(match.group(1) + match.group(2))
        expected = ["E"]
        for left in range(case.retries, 0, -1):
            expected.append(f"C{left}")
            expected += ["E"] * ((case.requests - 1) // case.retries)
        expected.append("c0")
        self.assertEqual(shape, expected, "\n".join(probe))


if __name__ == "__main__":
    e2e.main()
