"""DNS over QUIC and HTTP/3 when things go wrong: our DoQ server's fault modes (a reset stream,
a connection closed mid-reply, a short or doubled reply, a wrong message ID, silence), bad
certificates (refused unless -s), no common application protocol, a draft protocol only, early
data accepted and refused, a server restarted mid-sweep, and a silent UDP port with every kind
of time-out. Faults hit one lookup at a time; the others, and the retries, are unaffected."""

import dataclasses
import os
import re
import socket

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab

import dnswire
import quiclab

LOOKUPS = 1 + len(dnslab.GRID)  # the probe and one per subnet
WAIT_LIMIT = 60.0
RETRY = "Can't make DNS request (attempts left 3): "
FAILURE = "can't make DNS request (attempts left 0): "


@dataclasses.dataclass
class Case:
    label: str
    mode: str = "answer"
    every: int = 1
    cert: str = "server"  # which of the test certificates the server shows
    alpns: list = dataclasses.field(default_factory=lambda: ["doq"])
    resumption: bool = True
    # Long enough that a busy machine never turns a slow answer into a failure; the silent
    # stream's wait for its time-out is this long.
    timeout: str = "5"
    extra: list = dataclasses.field(default_factory=list)
    # None: the full report, each faulted lookup's first attempt failing with this text (a
    # regular expression after "exchanging with ADDR: "). fail: every lookup fails with it
    # (after "ADDR: " of the step that failed).
    retried: str | None = None
    fail: str | None = None


VERIFY = r"handshaking with ADDR: Error in the certificate verification: .+"
CASES = [
    Case("stream reset", "reset", 7, retried=r"the server reset the stream: DOQ_INTERNAL_ERROR"),
    Case("connection closed mid-reply", "close", 7,
         retried=r"the server closed the connection: application error 0x1"),
    Case("FIN before the whole length", "short", 7,
         retried=r"the reply stream ended after \d+ of \d+ octets of the message"),
    Case("a second message", "twice", 7,
         retried=r"the reply stream carries \d+ octets after the message"),
    Case("reply ID not 0", "id", 7, retried=r"dns: id mismatch"),
    Case("silent stream", "silence", 13, timeout="1", retried=r"i/o timeout"),
    Case("draft protocol only", alpns=["doq-i02"]),
    *[Case(f"{cert} refused", cert=cert, extra=["-r", "0"], fail=VERIFY)
      for cert in ("expired", "wrong_name", "unknown_ca")],
    *[Case(f"{cert} with -s", cert=cert, extra=["-s"]) for cert in ("expired", "wrong_name",
                                                                    "unknown_ca")],
    Case("no common application protocol", alpns=["h3"], extra=["-r", "0"],
         fail=r"handshaking with ADDR: the server closed the connection: .+"),
]


class QuicFaultsTest(e2e.KnotLabCase):
    LAB_PREFIX = "tamsevo-quic-faults-"

    @classmethod
    def start_labs(cls, labs: e2e.Labs) -> None:
        super().start_labs(labs)
        cls.server_binary = os.path.join(os.path.dirname(e2e.BINARY), "tamsevo_doq_server")

    def doq_server(self, **kwargs) -> quiclab.DoqServer:
        cert = getattr(self.certs, kwargs.pop("cert", "server"))
        server = quiclab.DoqServer(self.server_binary, self.knot.port, self.certs, cert=cert,
                                   **kwargs).start()
        self.addCleanup(server.cleanup)
        return server

    def sweep(self, address: str, extra: list[str], cwd: str) -> e2e.Run:
        args = ["-u", dnslab.WWW, "-d", address, "-p", "0", *extra]
        return e2e.run_tamsevo(args, cwd, trust=self.certs.bundle)

    def test_faults(self):
        for case in CASES:
            with self.subTest(case=case.label), e2e.WorkFolder() as cwd:
                server = self.doq_server(cert=case.cert, mode=case.mode, every=case.every,
                                         alpns=case.alpns, resumption=case.resumption)
                run = self.sweep(server.quic, ["-t", case.timeout, *case.extra], cwd)
                server.stop()
                address = re.escape(server.quic)
                if case.fail is not None:
                    self.assertEveryLookupFails(run, case.fail.replace("ADDR", address))
                    continue
                self.assertReport(run)
                records = server.received()
                faulted = [r for r in records if r["fault"] != "answer"]
                retries = [l for l in run.lines() if l.startswith(RETRY)]
                self.assertEqual(len(retries), len(faulted), "one retry per faulted lookup")
                for line in retries:
                    self.assertRegex(line, "^" + re.escape(RETRY) + f"exchanging with {address}: "
                                     + case.retried + "$")
                self.assertEqual({r["alpn"] for r in records}, set(case.alpns[:1]))
                for record in records:
                    self.assertQueryFrame(record)

    def assertQueryFrame(self, record: dict) -> None:
        """A query stream: the message with ID 0, behind a length prefix with "doq" only."""
        stream = bytes.fromhex(record["stream"])
        if record["alpn"] == "doq":
            self.assertEqual(int.from_bytes(stream[:2], "big"), len(stream) - 2)
            stream = stream[2:]
        self.assertEqual(dnswire.parse_message(stream).id, 0)

    def test_early_data_on_a_redial(self):
        """A lookup whose first connection failed resumes that connection's session on its next
        one and sends its query as early data; a server that cannot resume the session refuses
        the early data, and the query goes again after the handshake."""
        for resumption in (True, False):
            with self.subTest(resumption=resumption), e2e.WorkFolder() as cwd:
                server = self.doq_server(mode="reset", every=2, resumption=resumption)
                run = self.sweep(server.quic, ["-t", "5"], cwd)
                server.stop()
                self.assertReport(run)
                records = server.received()
                firsts, again = set(), []
                for record in records:
                    if record["stream"] in firsts:
                        again.append(record)
                    firsts.add(record["stream"])
                self.assertEqual(len(again), len([r for r in records if r["fault"] == "reset"]))
                if resumption:
                    self.assertTrue(all(r["early"] and r["resumed"] for r in again), again[:3])
                else:
                    self.assertFalse(any(r["early"] or r["resumed"] for r in records))
                # First connections never carry early data.
                self.assertFalse(any(r["early"] for r in records if r not in again))

    def test_server_restart(self):
        """The server goes away mid-sweep and comes back on the same port: lookups on the old
        server's connections fail over to new connections, and the sweep ends."""
        first = self.doq_server()
        args = ["-u", dnslab.WWW, "-d", first.quic, "-p", "10", "-t", "5"]
        with e2e.WorkFolder() as cwd:
            proc = e2e.start_tamsevo(args, cwd, trust=self.certs.bundle)
            try:
                e2e.wait_for_log(cwd, proc, "Requesting with subnet '100.0.0.0/16'")
                first.stop()
                second = self.doq_server(port=first.port)
            except BaseException:
                proc.kill()
                proc.communicate(timeout=WAIT_LIMIT)
                raise
            run = e2e.collect(args, proc, cwd, e2e.RUN_TIMEOUT)
        self.assertEqual(run.status, 0, run.stdout[-2000:])
        self.assertIn(e2e.HEADER_RULE, run.stdout)
        self.assertGreater(len(second.received()), 0)
        # The last batch ran wholly against the new server: every one of its lookups answered.
        last = [f"Requesting with subnet '{dnslab.subnet_text(250, b)}'" for b in dnslab.GRID_OCTETS]
        self.assertTrue(set(last) <= set(run.lines()))
        answers = run.lines()[run.lines().index(last[-1]) + 1:]
        self.assertFalse([l for l in answers if l.startswith(FAILURE)], answers[:5])

    def test_silent_port(self):
        """A UDP port that swallows everything: every exchange ends at its time limit (-t 1, or
        10 seconds with -t 0), or at once with -t below 0, each with one time-out line."""
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        port = silent.getsockname()[1]
        for kind, address, shown in (("quic", f"quic://127.0.0.1:{port}", f"quic://127.0.0.1:{port}"),
                                     ("h3", f"h3://127.0.0.1:{port}/dns-query",
                                      f"https://127.0.0.1:{port}/dns-query")):
            for timeout in ("1", "-1"):
                with self.subTest(kind=kind, timeout=timeout), e2e.WorkFolder() as cwd:
                    run = self.sweep(address, ["-r", "0", "-t", timeout], cwd)
                    self.assertEqual(run.status, 0, run.stdout[-2000:])
                    self.assertTrue(run.stdout.endswith("\n" + e2e.NO_IPS))
                    errors = [l for l in run.lines() if l.startswith("ERROR response received")]
                    self.assertEqual(len(errors), LOOKUPS, "one time-out line per lookup")
                    for line in errors:
                        self.assertTrue(line.startswith(
                            f"ERROR response received addr={shown} proto=udp status="), line)
            with self.subTest(kind=kind, timeout="0"), e2e.WorkFolder() as cwd:
                run = self.probe_only(["-u", dnslab.WWW, "-d", address, "-p", "0", "-r", "0",
                                       "-t", "0"], cwd)
                rest = self.assertStartup(run)
                probe = rest[: next(i for i, l in enumerate(rest) if l.startswith("Requesting "))]
                self.assertEqual(len(probe), 2, probe)
                self.assertTrue(probe[0].startswith(f"ERROR response received addr={shown} "
                                                    "proto=udp status="), probe)
                self.assertTrue(probe[1].startswith(FAILURE), probe)

    def test_no_route_for_udp(self):
        """In a network namespace of its own (its loopback down, so no route leads anywhere), no
        UDP socket to the resolver can be set up: an h3 address fails every attempt with the
        fixed text at once, and sends nothing."""
        address = "h3://127.0.0.1:853/dns-query"
        with e2e.WorkFolder() as cwd:
            args = ["-u", dnslab.WWW, "-d", address, "-p", "0", "-r", "0"]
            run = e2e.run_tamsevo(args, cwd, wrapper=["unshare", "--net"])
        self.assertEqual((run.status, run.stderr), (0, ""), run.stdout[-2000:])
        failure = (FAILURE + "failed to init http client: initializing http transport: "
                   "HTTP1/1 and HTTP2 are not supported by this upstream")
        self.assertEqual(run.lines().count(failure), LOOKUPS, run.stdout[-2000:])
        self.assertTrue(run.stdout.endswith("\n" + e2e.NO_IPS))

    def probe_only(self, args: list[str], cwd: str) -> e2e.Run:
        """Runs until the probe is over (the sweep's first request is logged), then interrupts
        the run."""
        proc = e2e.start_tamsevo(args, cwd, trust=self.certs.bundle)
        return e2e.interrupt_after_probe(args, proc, cwd, WAIT_LIMIT)


if __name__ == "__main__":
    e2e.main()
