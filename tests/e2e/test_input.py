"""What the user may type: option values at the ends of the 64-bit range, a name too long for a
TCP length prefix or for the wire (over 255 octets), a non-ASCII name, IPv6 zones by interface
name, internationalised resolver names, and a password in an address without scheme. Each must work, or fail plainly, without
corrupting a query or leaking the password."""

import dataclasses
import signal

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

FAKE_A = "192.0.2.55"
LOOKUPS = 1 + len(dnslab.GRID)
INT64_MAX = "9223372036854775807"
WAIT_LIMIT = 30.0


@dataclasses.dataclass
class Answered:
    label: str
    args: list  # after -u and -d
    name: str = dnslab.WWW  # -u
    address: str = "127.0.0.1:{port}"  # -d, {port} filled in
    mode: str = "answer"
    host: str = "127.0.0.1"  # where the fake resolver listens
    hosts: dict | None = None  # names the run's /etc/hosts maps to loopback


ANSWERED = [
    # A limit beyond what the clock can hold never expires: no attempt fails at once.
    Answered("time-out past the clock's range", ["-t", "9223372037"]),
    Answered("largest time-out", ["-t", INT64_MAX]),
    # The name goes out as raw UTF-8, and a reply that repeats the question octet for octet
    # answers it, whatever its presentation form.
    Answered("non-ascii name, echoed question", [], name="bücher.example.test", mode="echo"),
    # An IPv6 zone by interface name on an address that is not link-local.
    Answered("zone name", [], address="[::1%lo]:{port}", host="::1"),
    Answered("zone name over udp://", [], address="udp://[::1%25lo]:{port}", host="::1"),
    Answered("zone name over tcp://", [], address="tcp://[::1%25lo]:{port}", host="::1"),
    # Only the non-ASCII label goes through IDNA; the ASCII label keeps its leading hyphen.
    Answered("idna per label", [], address="-a.bücher.test:{port}",
             hosts={"-a.xn--bcher-kva.test": "127.0.0.1"}),
]


@dataclasses.dataclass
class Refused:
    label: str
    address: str  # -d, {port} filled in
    line: str  # the line every lookup and the probe log, {port} filled in
    hosts: dict | None = None


REFUSED = [
    # A zone that names no interface: said as such, never as a host name that did not resolve.
    Refused("unknown zone", "[::1%nosuchif9]:{port}",
            'can\'t make DNS request (attempts left 0): dialing "[::1%nosuchif9]:{port}": zone '
            '"nosuchif9" of ::1%nosuchif9: no such device'),
    # A zero-width space is not dropped silently (that would ask a.test): the label fails.
    Refused("zero-width space", "a\u200b.test:{port}",
            'Can\'t create an upstream: invalid address a\u200b.test: bad domain name '
            '"a\\u200b.test": string contains a disallowed character',
            hosts={"a.test": "127.0.0.1"}),
    # No scheme, so no user information: the password is hidden all the same.
    Refused("password, no scheme", "user:secret@127.0.0.1:{port}",
            'Can\'t create an upstream: invalid address user:xxxxx@127.0.0.1:{port}: bad domain '
            'name "user:xxxxx@127.0.0.1:{port}": bad top-level domain name label "1:{port}": '
            "bad top-level domain name label rune ':'"),
    Refused("password, no scheme, no port", "user:secret@127.0.0.1",
            'Can\'t create an upstream: invalid port xxxxx@127.0.0.1: parsing '
            '"xxxxx@127.0.0.1": invalid syntax'),
]


class InputTest(e2e.TamsevoCase):
    def start_fake(self, mode: str = "answer", host: str = "127.0.0.1"):
        fake = fake_resolver.FakeResolverProcess(mode, host=host, a=[FAKE_A]).start()
        self.addCleanup(fake.cleanup)
        return fake

    def test_answered(self):
        for case in ANSWERED:
            with self.subTest(case=case.label), e2e.WorkFolder() as cwd:
                fake = self.start_fake(case.mode, case.host)
                args = ["-u", case.name, "-d", case.address.format(port=fake.port), "-p", "0",
                        *case.args]
                try:
                    run = e2e.run_tamsevo(args, cwd, hosts=case.hosts)
                finally:
                    fake.stop()
                self.assertEqual((run.status, run.stderr), (0, ""), run.stdout[-2000:])
                self.assertLogMirrorsStdout(run)
                failures = [l for l in run.lines() if "DNS request" in l or "Can't " in l]
                self.assertEqual(failures[:3], [])
                self.assertTrue(run.stdout.endswith(e2e.report_text([FAKE_A], False)),
                                run.stdout[-1500:])
                self.assertEqual(len(fake.received()), LOOKUPS)

    def test_refused(self):
        for case in REFUSED:
            with self.subTest(case=case.label), e2e.WorkFolder() as cwd:
                fake = self.start_fake(host="::1" if "[::1" in case.address else "127.0.0.1")
                address = case.address.format(port=fake.port)
                args = ["-u", dnslab.WWW, "-d", address, "-p", "0", "-r", "0"]
                try:
                    run = e2e.run_tamsevo(args, cwd, hosts=case.hosts)
                finally:
                    fake.stop()
                self.assertEqual((run.status, run.stderr), (0, ""), run.stdout[-2000:])
                self.assertLogMirrorsStdout(run)
                self.assertNotIn("secret", run.stdout)
                self.assertNotIn("resolving hostname", run.stdout)
                line = case.line.format(port=fake.port)
                lines = run.lines()
                self.assertEqual(lines.count(line), LOOKUPS, "\n".join(lines[6:9]))
                if "secret" in address:
                    hidden = e2e.go_quote(address.replace("secret", "xxxxx"))
                    self.assertIn(f' "-d" {hidden} ', lines[3])
                self.assertTrue(run.stdout.endswith(e2e.NO_IPS))
                self.assertEqual(fake.received(), [])

    def test_name_too_long_for_a_length_prefix(self):
        # 102,399 characters would make a query of 102,417 octets, which no length prefix can
        # describe; the name is refused before that, at 255 wire octets, over TCP and DoT as
        # over UDP, and nothing is sent. (The length prefix's own limit is a unit test's.)
        fake = self.start_fake()
        name = "a." * 51199 + "a"
        error = "dns: domain name exceeded 255 wire-format octets"
        for scheme, wrapping in (("tcp", "exchanging with {address} over tcp"),
                                 ("tls", "packing message")):
            with self.subTest(scheme=scheme):
                address = f"{scheme}://127.0.0.1:{fake.port}"
                with e2e.WorkFolder() as cwd:
                    # A generous -t: 26 connections at once may wait for the fake to accept them.
                    args = ["-u", name, "-d", address, "-p", "0", "-r", "0", "-t", "30"]
                    run = e2e.run_tamsevo(args, cwd)
                self.assertEqual((run.status, run.stderr), (0, ""), run.stdout[-2000:])
                failures = [l for l in run.lines() if "an't make DNS request (attempts left " in l]
                line = (f"can't make DNS request (attempts left 0): "
                        f"{wrapping.format(address=address)}: {error}")
                self.assertEqual(set(failures), {line}, failures[:2])
                self.assertEqual(len(failures), LOOKUPS)
        fake.stop()
        self.assertEqual(fake.received(), [])

    def test_name_over_255_wire_octets_is_never_sent(self):
        # Four labels of 63 octets make 257 octets on the wire: every attempt, the retry
        # included, fails before sending, and the resolver hears nothing.
        fake = self.start_fake()
        name = ".".join(["x" * 63] * 4)
        address = f"127.0.0.1:{fake.port}"
        with e2e.WorkFolder() as cwd:
            run = e2e.run_tamsevo(["-u", name, "-d", address, "-p", "0", "-r", "1"], cwd)
        fake.stop()
        self.assertEqual(fake.received(), [])
        self.assertEqual((run.status, run.stderr), (0, ""), run.stdout[-2000:])
        self.assertLogMirrorsStdout(run)
        error = (f"exchanging with {address} over udp: "
                 "dns: domain name exceeded 255 wire-format octets")
        lines = run.lines()
        failed = [l for l in lines if "an't make DNS request (attempts left " in l]
        self.assertEqual(len(failed), 2 * LOOKUPS, "\n".join(failed[:4]))
        self.assertEqual(lines.count(f"Can't make DNS request (attempts left 1): {error}"), LOOKUPS)
        self.assertEqual(lines.count(f"can't make DNS request (attempts left 0): {error}"), LOOKUPS)
        self.assertTrue(run.stdout.endswith(e2e.NO_IPS))

    def test_pause_past_the_clock_lasts_until_interrupted(self):
        # Nothing listens: each attempt fails at once. The first lookup's retry pause (3 x p)
        # lies past what the clock holds, so the run sleeps there until the interrupt.
        port = dnslab.pick_closed_port()
        args = ["-u", dnslab.WWW, "-d", f"127.0.0.1:{port}", "-p", INT64_MAX, "-r", "1"]
        with e2e.WorkFolder() as cwd:
            proc = e2e.start_tamsevo(args, cwd)
            try:
                # The probe's first failure, then the first lookup's.
                e2e.wait_for_log(cwd, proc, "Can't make DNS request (attempts left 1): ", 2, WAIT_LIMIT)
                proc.send_signal(signal.SIGINT)
            finally:
                run = e2e.collect(args, proc, cwd, WAIT_LIMIT)
        self.assertEqual((run.status, run.stderr), (1, ""), run.stdout[-2000:])
        self.assertLogMirrorsStdout(run)
        self.assertEqual([l for l in run.lines() if l.startswith("Requesting ")],
                         e2e.requesting_lines()[:1])
        self.assertNotIn("(attempts left 0)", run.stdout.split("Requesting ", 1)[1])
        self.assertTrue(run.stdout.endswith(
            "\nSignal catched: interrupt\n" + e2e.NO_IPS + "\nExiting with an interrupt...\n"))


if __name__ == "__main__":
    e2e.main()
