"""Without -d the run asks the first of the system's DNS servers. The binary runs in a private
mount namespace whose /etc/resolv.conf names loopback fake resolvers on port 53 only."""

import dataclasses

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab, fake_resolver

HOSTS = {"127.0.0.1": "192.0.2.101", "127.0.0.2": "192.0.2.102"}  # server -> the A it gives


@dataclasses.dataclass
class Case:
    label: str
    resolv_conf: str
    chosen: str  # the server that must get every query


CASES = [
    # Listed second but numerically first: the sorted list decides, not the file's order.
    Case("two servers", "nameserver 127.0.0.2\nnameserver 127.0.0.1\n", "127.0.0.1"),
    # No server configured: the fall-back list starts with 127.0.0.1 port 53.
    Case("no server", "options timeout:1\n", "127.0.0.1"),
]


class SystemResolverTest(e2e.TamsevoCase):
    def test_first_system_resolver_gets_every_query(self):
        for case in CASES:
            with self.subTest(case=case.label), e2e.WorkFolder() as cwd:
                fakes = {}
                try:
                    for host, address in HOSTS.items():
                        fakes[host] = fake_resolver.FakeResolverProcess(
                            "answer", host=host, port=53, a=[address]).start()
                    args = ["-u", dnslab.WWW, "-p", "0"]
                    run = e2e.run_in_resolver_namespace(case.resolv_conf, args, cwd)
                finally:
                    for fake in fakes.values():
                        fake.stop()
                received = {host: fake.received() for host, fake in fakes.items()}
                for fake in fakes.values():
                    fake.cleanup()
                self.assertEqual(run.status, 0, run.stdout[-2000:] + run.stderr)
                self.assertEqual(run.stderr, "")
                self.assertLogMirrorsStdout(run)
                rest = self.assertStartup(run)
                self.assertTrue(rest[0].startswith(e2e.PROBE_PREFIX), rest[0])
                self.assertEqual(rest[1 : 1 + len(dnslab.GRID)], e2e.requesting_lines())
                expected = e2e.report_text([HOSTS[case.chosen]], False)
                self.assertTrue(run.stdout.endswith(expected), run.stdout[-1000:])
                for host, queries in received.items():
                    count = 1 + len(dnslab.GRID) if host == case.chosen else 0
                    self.assertEqual(len(queries), count, f"queries received by {host}")


if __name__ == "__main__":
    e2e.main()
