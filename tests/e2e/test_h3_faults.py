"""DNS over HTTPS over HTTP/3 when the peer misbehaves, against our HTTP/3 fault server (and
caddy for redirects from a server that is not ours): 425 Too Early to early data, GOAWAY, a
stateless reset and a close in the middle of a reply, each hitting one lookup in a few; the
repeats on a kept connection (at most two more, each on a new connection, counted through a
UDP relay); a refused certificate, never repeated; redirects followed (at most 10, to another
origin too, with the credentials for the address's own origin only); and an IPv6 zone that
picks the interface but never goes into the request's authority."""

import os
import re
import socket
import unittest

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab

import h3lab
import quiclab
import tls_fault_server
import tlslab
from udp_relay import UdpRelayProcess

LOOKUPS = e2e.KnotLabCase.LOOKUPS
FAILURE = e2e.KnotLabCase.FAILURE
WAIT_LIMIT = 60.0
RETRY = "Can't make DNS request (attempts left {}): "
MAX_REDIRECTS = 10
USER, PASSWORD = "tamsevo", "pass word"


class H3Case(e2e.KnotLabCase):
    def sweep(self, address: str, extra: list[str], cwd: str) -> e2e.Run:
        args = ["-u", dnslab.WWW, "-d", address, "-p", "0", "-t", "5", *extra]
        return e2e.run_tamsevo(args, cwd, trust=self.certs.bundle)


class H3FaultsTest(H3Case):
    @classmethod
    def start_labs(cls, labs: e2e.Labs) -> None:
        super().start_labs(labs)
        cls.server_binary = os.path.join(os.path.dirname(e2e.BINARY), "tamsevo_h3_fault_server")

    def fault_server(self, **kwargs) -> h3lab.H3FaultServer:
        cert = getattr(self.certs, kwargs.pop("cert", "server"))
        server = h3lab.H3FaultServer(self.server_binary, self.knot.port, self.certs, cert=cert,
                                     **kwargs).start()
        self.addCleanup(server.cleanup)
        return server

    def relay(self, port: int) -> UdpRelayProcess:
        relay = UdpRelayProcess("127.0.0.1", port).start()
        self.addCleanup(relay.cleanup)
        return relay

    def test_faults(self):
        """Each fault hits the first try of every 7th lookup; that lookup's next attempt, on a
        new connection, is answered, and the report is whole. Texts: "requesting ADDR: ..."
        before the response's headers, "reading ADDR: ..." after them."""
        for mode, stage in (("goaway", "requesting"), ("reset", "requesting"),
                            ("close-mid-reply", "reading")):
            with self.subTest(mode=mode), e2e.WorkFolder() as cwd:
                server = self.fault_server(mode=mode, every=7)
                run = self.sweep(server.h3, [], cwd)
                server.stop()
                self.assertReport(run)
                faulted = [r for r in server.received() if r["fault"] != "answer"]
                self.assertGreater(len(faulted), 0)
                retries = [l for l in run.lines() if l.startswith(RETRY.format(3))]
                self.assertEqual(len(retries), len(faulted), "one retry per faulted lookup")
                shown = re.escape(server.origin + tlslab.DOH_PATH)
                for line in retries:
                    self.assertRegex(line, "^" + re.escape(RETRY.format(3)) +
                                     f"{stage} {shown}: .+$")

    def test_too_early(self):
        """A lookup whose first connection failed resumes the session and sends its request as
        early data; the server answers 425, and the request goes again on the same connection
        after the handshake, where it is answered. A first connection never sends early data."""
        with e2e.WorkFolder() as cwd:
            server = self.fault_server(mode="425", every=7)
            run = self.sweep(server.h3, [], cwd)
            server.stop()
        self.assertReport(run)
        records = server.received()
        faulted = [r for r in records if r["fault"] == "425" and not r["early"]]
        too_early = [r for r in records if r["early"]]
        self.assertGreater(len(faulted), 0)
        self.assertEqual(len([l for l in run.lines() if l.startswith(RETRY.format(3))]),
                         len(faulted))
        self.assertEqual(len(too_early), len(faulted), "the retry of each faulted lookup")
        for record in too_early:
            self.assertTrue(record["resumed"])
            self.assertEqual(record["status"], 425)
            later = records[records.index(record) + 1:]
            again = [r for r in later if r["query"] == record["query"]]
            self.assertTrue(again and not again[0]["early"] and again[0]["status"] == 200,
                            again[:1])
        firsts = {}
        for record in records:
            firsts.setdefault(record["query"], record)
        self.assertFalse(any(r["early"] for r in firsts.values()))

    def test_repeats_on_a_kept_connection(self):
        """With -r 1, a lookup's first attempt runs on a new connection and is not repeated; its
        second runs on the connection made when the first failed, a kept one, and after a
        GOAWAY, a stateless reset or a close is repeated at most twice more, each on a new
        connection. A query that fails 3 times is answered in the end (4 connections); one
        that fails 4 times fails the lookup (4 connections too). Every other lookup opens
        one connection."""
        for mode in ("goaway", "reset", "close-mid-reply"):
            for times, answered in ((3, True), (4, False)):
                with self.subTest(mode=mode, times=times), e2e.WorkFolder() as cwd:
                    server = self.fault_server(mode=mode, every=50, times=times)
                    relay = self.relay(server.port)
                    run = self.sweep(f"h3://127.0.0.1:{relay.port}/dns-query", ["-r", "1"], cwd)
                    server.stop()
                    relay.stop()
                    selected = {r["query"] for r in server.received() if r["fault"] != "answer"}
                    self.assertGreater(len(selected), 0)
                    self.assertEqual(relay.connections(), LOOKUPS + 3 * len(selected))
                    self.assertEqual(run.status, 0, run.stdout[-2000:])
                    retries = [l for l in run.lines() if l.startswith(RETRY.format(1))]
                    self.assertEqual(len(retries), len(selected))
                    failures = [l for l in run.lines() if l.startswith(FAILURE)]
                    self.assertEqual(len(failures), 0 if answered else len(selected))

    def test_time_outs_repeated_twice(self):
        """A silent peer behind the relay: the probe's first attempt (-r 1, -t 1) times out on
        its new connection, the second on the kept one and twice more on new ones: 4
        connections and 4 time-out lines before the sweep begins."""
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        relay = self.relay(silent.getsockname()[1])
        address = f"h3://127.0.0.1:{relay.port}/dns-query"
        # The pause keeps the sweep's lookups apart: the interrupt comes while the first one
        # runs.
        args = ["-u", dnslab.WWW, "-d", address, "-p", "3000", "-r", "1", "-t", "1"]
        with e2e.WorkFolder() as cwd:
            proc = e2e.start_tamsevo(args, cwd, trust=self.certs.bundle)
            run = e2e.interrupt_after_probe(args, proc, cwd, WAIT_LIMIT)
        rest = self.assertStartup(run)
        probe = rest[: next(i for i, l in enumerate(rest) if l.startswith("Requesting "))]
        self.assertEqual(len([l for l in probe if l.startswith("ERROR response received")]), 4,
                         probe)
        # The first lookup of the sweep may have opened its connection before the interrupt.
        self.assertIn(relay.connections(), (4, 5))

    def test_refused_certificate_not_repeated(self):
        """A certificate the client refuses ends the attempt at once: with -r 1, two connections
        per lookup, one per attempt, never a repeat."""
        with e2e.WorkFolder() as cwd:
            server = self.fault_server(cert="unknown_ca")
            relay = self.relay(server.port)
            address = f"h3://127.0.0.1:{relay.port}/dns-query"
            run = self.sweep(address, ["-r", "1"], cwd)
            relay.stop()
        self.assertEqual(server.received(), [])
        self.assertEveryLookupFails(run, f"requesting {re.escape(address.replace('h3', 'https', 1))}"
                                    ": .*certificate.*")
        self.assertEqual(relay.connections(), 2 * LOOKUPS)

    def test_refused_certificate_doq(self):
        """The same over DNS over QUIC: two connections per lookup with -r 1."""
        binary = os.path.join(os.path.dirname(e2e.BINARY), "tamsevo_doq_server")
        server = quiclab.DoqServer(binary, self.knot.port, self.certs,
                                   cert=self.certs.unknown_ca).start()
        self.addCleanup(server.cleanup)
        relay = self.relay(server.port)
        with e2e.WorkFolder() as cwd:
            run = self.sweep(f"quic://127.0.0.1:{relay.port}", ["-r", "1"], cwd)
            relay.stop()
        self.assertEveryLookupFails(run, ".*certificate.*")
        self.assertEqual(relay.connections(), 2 * LOOKUPS)

    def test_redirect_loop_on_one_origin(self):
        """Every request redirected to itself: each lookup (-r 0) makes 1 + 10 requests, then
        fails with "requesting ADDR: ..." naming the 10 redirects."""
        with e2e.WorkFolder() as cwd:
            server = self.fault_server(mode="redirect-loop")
            run = self.sweep(server.h3, ["-r", "0"], cwd)
            server.stop()
        shown = re.escape(server.origin + tlslab.DOH_PATH)
        self.assertEveryLookupFails(run, f"requesting {shown}: .*{MAX_REDIRECTS} redirects.*")
        self.assertEqual(len(server.received()), LOOKUPS * (1 + MAX_REDIRECTS))

    def test_redirect_loop_between_two_origins(self):
        """Two servers redirecting each request to each other: 1 + 10 requests per lookup
        between them, then the failure naming the 10 redirects."""
        ports = tlslab.free_ports(2, ["127.0.0.1"])
        first, second = [self.fault_server(mode="redirect-loop", port=port,
                                           location=f"https://127.0.0.1:{other}")
                         for port, other in (ports, ports[::-1])]
        with e2e.WorkFolder() as cwd:
            run = self.sweep(first.h3, ["-r", "0"], cwd)
        shown = re.escape(first.origin + tlslab.DOH_PATH)
        self.assertEveryLookupFails(run, f"requesting {shown}: .*{MAX_REDIRECTS} redirects.*")
        self.assertEqual(len(first.received()) + len(second.received()),
                         LOOKUPS * (1 + MAX_REDIRECTS))

    def test_redirect_to_another_origin(self):
        """301 and 307 to another server: followed on a new QUIC connection, never with early
        data; the credentials of the address go to its own origin only."""
        for status in (301, 307):
            with self.subTest(status=status), e2e.WorkFolder() as cwd:
                target = self.fault_server()
                server = self.fault_server(mode="redirect", status=status,
                                           location=target.origin)
                address = f"h3://{USER}:{PASSWORD.replace(' ', '%20')}@127.0.0.1:{server.port}" \
                          f"{tlslab.DOH_PATH}"
                run = self.sweep(address, [], cwd)
                self.assertReport(run)
                self.assertEqual(len(server.received()), LOOKUPS)
                self.assertTrue(all(r["authorization"] for r in server.received()))
                followed = target.received()
                self.assertEqual(len(followed), LOOKUPS)
                self.assertFalse(any(r["authorization"] or r["early"] for r in followed))
                self.assertEqual({r["authority"] for r in followed}, {f"127.0.0.1:{target.port}"})

    def test_redirect_target_certificate_checked(self):
        """The redirect's target shows a certificate of an unknown CA: refused like the
        address's own would be; nothing is requested from it."""
        target = self.fault_server(cert="unknown_ca")
        server = self.fault_server(mode="redirect", location=target.origin)
        with e2e.WorkFolder() as cwd:
            run = self.sweep(server.h3, ["-r", "0"], cwd)
        shown = re.escape(server.origin + tlslab.DOH_PATH)
        self.assertEveryLookupFails(run, f"requesting {shown}: .*certificate.*")
        self.assertEqual(target.received(), [])

    def test_redirect_to_plain_http_refused(self):
        """HTTP/3 carries https alone: a redirect to an http URL ends the lookup, nothing is
        sent in the clear."""
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            plain = f"http://127.0.0.1:{listener.getsockname()[1]}"
            server = self.fault_server(mode="redirect", location=plain)
            with e2e.WorkFolder() as cwd:
                run = self.sweep(server.h3, ["-r", "0"], cwd)
            listener.setblocking(False)
            with self.assertRaises(BlockingIOError):
                listener.accept()
        shown = re.escape(server.origin + tlslab.DOH_PATH)
        self.assertEveryLookupFails(
            run, f"requesting {shown}: redirect to {re.escape(plain)} is not followed over HTTP/3")

    def test_zone_left_out_of_h3_authority(self):
        """h3://[::1%25lo]:PORT/...: the zone picks the interface; :authority is [::1]:PORT."""
        server = self.fault_server(host="::1")
        with e2e.WorkFolder() as cwd:
            run = self.sweep(f"h3://[::1%25lo]:{server.port}{tlslab.DOH_PATH}", ["-r", "0"], cwd)
        self.assertEqual({r["authority"] for r in server.received()}, {f"[::1]:{server.port}"})
        self.assertReport(run)

    def test_zone_left_out_of_https_host(self):
        """https://[::1%25lo]:PORT/... over HTTP/1.1: the Host header is [::1]:PORT."""
        server = tls_fault_server.TlsFaultServerProcess(
            "doh", "answer", self.certs.server, self.certs.key, upstream_port=self.knot.port,
            host="::1").start()
        self.addCleanup(server.cleanup)
        with e2e.WorkFolder() as cwd:
            run = self.sweep(f"https://[::1%25lo]:{server.port}{tlslab.DOH_PATH}", ["-r", "0"],
                             cwd)
        hosts = {value for r in server.received() for name, value in r.get("headers", [])
                 if name.lower() == "host"}
        self.assertEqual(hosts, {f"[::1]:{server.port}"})
        self.assertReport(run)


class CaddyRedirectTest(H3Case):
    """Redirects from a server that is not ours: caddy's redir, to the same site and to
    another site on another port, both answering DoH over HTTP/3."""

    @classmethod
    def start_labs(cls, labs: e2e.Labs) -> None:
        super().start_labs(labs)
        cls.dnsdist = labs.start(tlslab.DnsdistLab(cls.knot.port, cls.certs))
        cls.caddy = labs.start(h3lab.CaddyRedirectLab(cls.dnsdist.http_port, cls.certs, USER,
                                                      PASSWORD))

    def test_redirect_on_the_same_site(self):
        with e2e.WorkFolder() as cwd:
            run = self.sweep(f"h3://127.0.0.1:{self.caddy.https_port}{h3lab.OLD_PATH}", [], cwd)
        self.assertReport(run)

    def test_redirect_to_another_site(self):
        with e2e.WorkFolder() as cwd:
            run = self.sweep(self.caddy.redirecting_h3, [], cwd)
        self.assertReport(run)


if __name__ == "__main__":
    e2e.main()
