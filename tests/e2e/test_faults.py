"""Sweeps against the scripted fake resolver: what reaches the resolver, and how the plain DNS
client copes with truncation, stray datagrams, question mismatches, silence and refusal."""

import collections
import dataclasses
import re
import socket

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

FAKE_A = "192.0.2.55"
GRID_SUBNETS = [dnslab.subnet_text(a, b) for a, b in dnslab.GRID]
LOOKUPS = 1 + len(dnslab.GRID)  # the probe and one per subnet


def bind_silent_port_53() -> socket.socket:
    """A UDP socket on port 53 of a loopback address that nothing else holds (127.0.0.2 on),
    which reads nothing and answers nothing."""
    for last in range(2, 40):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((f"127.0.0.{last}", 53))
            return sock
        except OSError:
            sock.close()
    raise RuntimeError("no loopback address with port 53 free")


@dataclasses.dataclass
class Fault:
    mode: str  # fake resolver mode; "refused" starts no server on the port at all
    scheme: str  # "" for plain UDP, "tcp://"
    extra: list  # further options
    udp: int | None  # queries expected over UDP (None: not asserted)
    tcp: int | None  # queries expected over TCP
    answered: bool  # whether the lookups get FAKE_A


FAULTS = [
    # A truncated UDP reply: the same query again over TCP, whose answer counts.
    Fault("tc", "", [], LOOKUPS, LOOKUPS, True),
    # A datagram with another message ID comes first: ignored, the right one is used.
    Fault("stray", "", [], LOOKUPS, 0, True),
    # A UDP reply for another question: the client repeats the query over TCP.
    Fault("mismatch", "", [], LOOKUPS, LOOKUPS, True),
    # No answer at all: two periods of one second per lookup (a new socket for the second).
    Fault("silent", "", ["-t", "1", "-r", "0"], 2 * LOOKUPS, 0, False),
    # Nothing listens on the port.
    Fault("refused", "", ["-t", "1", "-r", "0"], None, None, False),
    Fault("refused", "tcp://", ["-t", "1", "-r", "0"], None, None, False),
]


def by_transport(received: list[dict]) -> collections.Counter:
    return collections.Counter(r["transport"] for r in received)


class FakeResolverTest(e2e.TamsevoCase):
    def start_fake(self, mode: str) -> fake_resolver.FakeResolverProcess:
        fake = fake_resolver.FakeResolverProcess(mode, a=[FAKE_A]).start()
        self.addCleanup(fake.cleanup)
        return fake

    def assertRunEnds(self, run: e2e.Run, addresses: list[str]) -> list[str]:
        """Status 0, log equal to stdout, all 676 requests in order, the report at the end;
        gives the lines after the start-up lines."""
        self.assertEqual(run.status, 0, run.stdout[-2000:] + run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertLogMirrorsStdout(run)
        rest = self.assertStartup(run)
        self.assertEqual([l for l in rest if l.startswith("Requesting ")], e2e.requesting_lines())
        self.assertTrue(run.stdout.endswith(e2e.report_text(addresses, False)),
                        run.stdout[-1500:])
        return rest

    def test_queries_that_reach_the_resolver(self):
        fake = self.start_fake("answer")
        with e2e.WorkFolder() as cwd:
            run = e2e.run_tamsevo(["-u", dnslab.WWW, "-d", f"127.0.0.1:{fake.port}", "-p", "0"],
                                  cwd)
        fake.stop()
        self.assertRunEnds(run, [FAKE_A])
        received = fake.received()
        self.assertEqual(by_transport(received), {"udp": LOOKUPS})
        probe, lookups = received[0], received[1:]
        # The probe comes first, asks for the HTTPS record and carries no OPT record.
        self.assertEqual((probe["qname"], probe["qtype"], probe["opt"], probe["rd"]),
                         (f"{dnslab.WWW}.", 65, False, True))
        self.assertEqual({(q["qname"], q["qtype"], q["rd"]) for q in lookups},
                         {(f"{dnslab.WWW}.", 1, True)})
        # One query per grid subnet, batch after batch (first octet never goes down).
        self.assertEqual(sorted(q["ecs"] for q in lookups), sorted(GRID_SUBNETS))
        first_octets = [int(q["ecs"].split(".")[0]) for q in lookups]
        self.assertEqual(first_octets, sorted(first_octets))
        self.assertGreater(len({q["id"] for q in received}), LOOKUPS // 2, "message IDs repeat")

    def test_negative_retry_count_sends_nothing(self):
        fake = self.start_fake("answer")
        with e2e.WorkFolder() as cwd:
            args = ["-u", dnslab.WWW, "-d", f"127.0.0.1:{fake.port}", "-r", "-1", "-p", "0"]
            run = e2e.run_tamsevo(args, cwd)
        fake.stop()
        self.assertEqual(fake.received(), [])
        self.assertEqual(run.status, 0)
        self.assertLogMirrorsStdout(run)
        rest = self.assertStartup(run)
        expected = ["Reply with HTTPS RRTYPE: null", *e2e.requesting_lines()]
        self.assertEqual("\n".join(rest) + "\n", "\n".join(expected) + "\n" + e2e.NO_IPS)

    def test_time_out_while_dialing_writes_the_notice(self):
        # With -t below 0 every connection attempt times out at once: each lookup and the probe
        # write one "response received" line before their own line, as for a time-out later on.
        fake = self.start_fake("answer")
        for scheme, proto in (("", "udp"), ("tcp://", "tcp")):
            with self.subTest(scheme=scheme), e2e.WorkFolder() as cwd:
                address = f"{scheme}127.0.0.1:{fake.port}"
                args = ["-u", dnslab.WWW, "-d", address, "-t", "-1", "-r", "0", "-p", "0"]
                run = e2e.run_tamsevo(args, cwd)
                rest = self.assertRunEnds(run, [])
                status = (f"dialing 127.0.0.1:{fake.port} over {proto}: dial {proto} "
                          f"127.0.0.1:{fake.port}: i/o timeout")
                notice = f'ERROR response received addr={address} proto={proto} status="{status}"'
                failure = f"can't make DNS request (attempts left 0): {status}"
                self.assertEqual(rest.count(notice), LOOKUPS)
                self.assertEqual(rest.count(failure), LOOKUPS)
                self.assertLess(rest.index(notice), rest.index(failure))
        fake.stop()
        self.assertEqual(fake.received(), [])

    def test_time_out_while_resolving_writes_the_notice(self):
        # The system resolver is a silent UDP socket on loopback: the resolution of the
        # resolver's name ends at -t with a time-out, which writes the notice before the
        # probe's own line. The sweep is interrupted once the probe is over.
        silent = bind_silent_port_53()
        self.addCleanup(silent.close)
        host = silent.getsockname()[0]
        address = "nothere.test"
        args = ["-u", dnslab.WWW, "-d", address, "-t", "1", "-r", "0", "-p", "0"]
        with e2e.WorkFolder() as cwd:
            proc = e2e.start_with_resolv_conf(
                f"nameserver {host}\noptions timeout:30 attempts:1\n", args, cwd)
            run = e2e.interrupt_after_probe(args, proc, cwd)
        self.assertEqual((run.status, run.stderr), (1, ""), run.stdout[-2000:])
        rest = self.assertStartup(run)
        status = (f'dialing \\"{address}:53\\": resolving hostname: lookup {address}: '
                  "i/o timeout")
        self.assertEqual(rest[:2], [
            f'ERROR response received addr={address}:53 proto=udp status="{status}"',
            f'can\'t make DNS request (attempts left 0): dialing "{address}:53": resolving '
            f"hostname: lookup {address}: i/o timeout"])

    def test_fault_modes(self):
        for fault in FAULTS:
            with self.subTest(mode=fault.mode, scheme=fault.scheme), e2e.WorkFolder() as cwd:
                if fault.mode == "refused":
                    fake = None
                    port = dnslab.pick_closed_port()
                else:
                    fake = fake_resolver.FakeResolverProcess(fault.mode, a=[FAKE_A]).start()
                    self.addCleanup(fake.cleanup)
                    port = fake.port
                try:
                    address = f"{fault.scheme}127.0.0.1:{port}"
                    args = ["-u", dnslab.WWW, "-d", address, "-p", "0", *fault.extra]
                    run = e2e.run_tamsevo(args, cwd)
                finally:
                    if fake is not None:
                        fake.stop()
                self.check_fault(fault, address, port, run)
                if fake is not None:
                    received = fake.received()
                    counts = by_transport(received)
                    self.assertEqual(counts["udp"], fault.udp, "UDP queries received")
                    self.assertEqual(counts["tcp"], fault.tcp, "TCP queries received")
                    if fault.tcp:
                        # The fall-back repeats the very query: same ID, type and subnet.
                        sent = {t: sorted((q["id"], q["qtype"], str(q["ecs"])) for q in received
                                          if q["transport"] == t) for t in ("udp", "tcp")}
                        self.assertEqual(sent["tcp"], sent["udp"])

    def check_fault(self, fault: Fault, address: str, port: int, run: e2e.Run) -> None:
        rest = self.assertRunEnds(run, [FAKE_A] if fault.answered else [])
        self.assertNotIn(fake_resolver.DECOY_A, run.stdout)
        if fault.answered:
            self.assertTrue(rest[0].startswith(e2e.PROBE_PREFIX), rest[0])
            self.assertNotIn("DNS request", run.stdout)
            return
        # Every lookup and the probe fail their only attempt; the probe logs no reply.
        self.assertNotIn(e2e.PROBE_PREFIX, run.stdout)
        self.assertNotIn("Can't make DNS request", run.stdout)
        proto = "tcp" if fault.scheme else "udp"
        failures = [l for l in rest if l.startswith("can't make DNS request")]
        self.assertEqual(len(failures), LOOKUPS, "one final failure per lookup and the probe")
        if fault.mode == "refused" and proto == "tcp":
            prefix = f"can't make DNS request (attempts left 0): dialing 127.0.0.1:{port} over tcp: "
        else:
            prefix = (f"can't make DNS request (attempts left 0): exchanging with "
                      f"127.0.0.1:{port} over udp: ")
        for line in failures:
            self.assertTrue(line.startswith(prefix) and len(line) > len(prefix), line)
        timeouts = [l for l in rest if l.startswith("ERROR ")]
        if fault.mode == "silent":
            pattern = re.compile(
                rf'ERROR response received addr=127\.0\.0\.1:{port} proto=udp '
                rf'status="exchanging with 127\.0\.0\.1:{port} over udp: .+"')
            self.assertEqual(len(timeouts), LOOKUPS, "one time-out line per lookup and probe")
            for line in timeouts:
                self.assertRegex(line, "^" + pattern.pattern + "$")
            self.assertLess(rest.index(timeouts[0]), rest.index(failures[0]))
        if fault.mode == "refused" and proto == "tcp":
            self.assertEqual(timeouts, [])


if __name__ == "__main__":
    e2e.main()
