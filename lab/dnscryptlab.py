"""dnsdist as a DNSCrypt resolver in front of the Knot lab, on loopback, and DNS stamps.

- make_provider: a DNSCrypt provider key pair and resolver certificates, made by dnsdist itself
  (`dnsdist -C gen.lua --check-config` runs generateDNSCryptProviderKeys and
  generateDNSCryptCertificate and starts no server). Certificate 1 is of es-version 1
  (X25519-XSalsa20Poly1305), certificate 2 of es-version 2 (X25519-XChaCha20Poly1305) with the
  higher serial.
- DnsCryptLab: dnsdist with DNSCrypt on 127.0.0.1 and ::1 (both certificates, so a client picks
  es-version 2), on a second port of 127.0.0.1 with the es-version 1 certificate alone, and on a
  third port whose UDP queries all get a truncated reply (TCAction), so every exchange must go
  on over TCP; plus plain DNS for the readiness check. No cache; the client subnet of each query
  passes to Knot unchanged.

dnsdist never sends a query anywhere but to Knot on loopback: its version check is switched off
first thing in every configuration. It is started as a child process and stopped by its pid.
Stdlib only.

    with dnslab.KnotLab() as knot, DnsCryptLab(knot.port, make_provider(folder)) as front:
        ... front.stamp(), front.stamp("::1"), front.stamp_v1(), front.stamp_tc() ...

The stamps come from lab/stamps.py.

    python3 lab/dnscryptlab.py serve --dir DIR    Knot and dnsdist's DNSCrypt until Ctrl+C
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dnslab  # noqa: E402
import serving  # noqa: E402
import stamps  # noqa: E402
import tlslab  # noqa: E402

PROVIDER_NAME = stamps.PROVIDER_NAME
TYPE_TXT = 16
CERTIFICATE_DAYS = 2
READY_TIMEOUT = 20.0

GEN_TEMPLATE = """setSecurityPollSuffix('')
generateDNSCryptProviderKeys('{folder}/provider.pub', '{folder}/provider.key')
local now = os.time()
generateDNSCryptCertificate('{folder}/provider.key', '{folder}/resolver1.cert',
  '{folder}/resolver1.key', 1, now - 3600, now + {seconds})
generateDNSCryptCertificate('{folder}/provider.key', '{folder}/resolver2.cert',
  '{folder}/resolver2.key', 2, now - 3600, now + {seconds}, DNSCryptExchangeVersion.VERSION2)
"""


@dataclasses.dataclass
class Provider:
    """The provider's public key and the resolver certificates with their keys (paths)."""

    folder: str
    public_key: bytes
    v1: tuple[str, str]  # es-version 1 certificate and key, serial 1
    v2: tuple[str, str]  # es-version 2 certificate and key, serial 2


def make_provider(folder: str) -> Provider:
    """Makes a provider key pair and two resolver certificates in folder with dnsdist."""
    os.makedirs(folder, exist_ok=True)
    folder = os.path.abspath(folder)
    script = os.path.join(folder, "gen.lua")
    with open(script, "w", encoding="ascii") as f:
        f.write(GEN_TEMPLATE.format(folder=folder, seconds=CERTIFICATE_DAYS * 86400))
    proc = subprocess.run(["dnsdist", "-C", script, "--check-config"], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    if proc.returncode != 0:
        raise RuntimeError(f"dnsdist could not make the DNSCrypt keys:\n{proc.stdout.decode()}"
                           f"{proc.stderr.decode()}")
    with open(os.path.join(folder, "provider.pub"), "rb") as f:
        public_key = f.read()
    if len(public_key) != 32:
        raise RuntimeError(f"provider public key of {len(public_key)} octets")
    pair = lambda n: (os.path.join(folder, f"resolver{n}.cert"),  # noqa: E731
                      os.path.join(folder, f"resolver{n}.key"))
    return Provider(folder, public_key, pair(1), pair(2))


# ---------------------------------------------------------------------------------------------
# dnsdist


def serves_certificates(host: str, port: int, provider: str = PROVIDER_NAME) -> bool:
    """True when the DNSCrypt port answers the certificate query over UDP with a TXT record."""
    try:
        reply = dnslab.query(host, port, provider, TYPE_TXT, timeout=0.5)
    except (OSError, ValueError):
        return False
    return any(answer.rtype == TYPE_TXT for answer in reply.answers)


class DnsCryptLab(dnslab.LoggedServer):
    """dnsdist with DNSCrypt in front of Knot (see the module's text)."""

    name = "dnsdist"
    hosts = ["127.0.0.1", "::1"]

    def __init__(self, upstream_port: int, provider: Provider, folder: str | None = None):
        super().__init__(folder, "tamsevo-dnscrypt-")
        self.upstream_port = upstream_port
        self.provider = provider
        self.plain_port, self.port, self.v1_port, self.tc_port = tlslab.free_ports(4, self.hosts)

    @staticmethod
    def _server(host: str, port: int) -> str:
        return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"

    @property
    def tc_udp_log(self) -> str:
        """dnsdist's log of the queries the truncating port received over UDP, one a line."""
        return os.path.join(self.folder, "tc-udp.log")

    @property
    def tc_tcp_log(self) -> str:
        """dnsdist's log of the queries the truncating port received over TCP, one a line."""
        return os.path.join(self.folder, "tc-tcp.log")

    def logged(self, path: str) -> list[str]:
        """The lines of one of the query logs (none when it does not exist yet)."""
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return [line for line in f.read().splitlines() if line]
        except FileNotFoundError:
            return []

    def stamp(self, host: str = "127.0.0.1") -> str:
        """The stamp of the main DNSCrypt port (both certificates) on host."""
        return stamps.dnscrypt_stamp(self._server(host, self.port), self.provider.public_key)

    def stamp_v1(self) -> str:
        """The stamp of the port that serves the es-version 1 certificate alone."""
        return stamps.dnscrypt_stamp(self._server("127.0.0.1", self.v1_port),
                                     self.provider.public_key)

    def stamp_tc(self) -> str:
        """The stamp of the port whose every UDP reply is truncated."""
        return stamps.dnscrypt_stamp(self._server("127.0.0.1", self.tc_port),
                                     self.provider.public_key)

    def config(self) -> str:
        # The security poll would ask the machine's resolver for dnsdist's version status at
        # start-up: switched off first. No controlSocket and no webserver.
        v1, v2 = self.provider.v1, self.provider.v2
        both = f"{{'{v2[0]}', '{v1[0]}'}}, {{'{v2[1]}', '{v1[1]}'}}"
        lines = ["setSecurityPollSuffix('')", f"setLocal('127.0.0.1:{self.plain_port}')"]
        for host in self.hosts:
            lines.append(f"addDNSCryptBind('{self._server(host, self.port)}', '{PROVIDER_NAME}', "
                         f"{both})")
        lines.append(f"addDNSCryptBind('127.0.0.1:{self.v1_port}', '{PROVIDER_NAME}', "
                     f"'{v1[0]}', '{v1[1]}')")
        lines.append(f"addDNSCryptBind('127.0.0.1:{self.tc_port}', '{PROVIDER_NAME}', {both})")
        # Each query of the truncating port is logged by transport, then those that came over
        # UDP get TC; a query that came over TCP is answered as usual.
        for tcp, log in ((True, self.tc_tcp_log), (False, self.tc_udp_log)):
            lines.append(f"addAction(AndRule({{DSTPortRule({self.tc_port}), "
                         f"TCPRule({str(tcp).lower()})}}), LogAction('{log}', false, true, false))")
        lines.append(f"addAction(DSTPortRule({self.tc_port}), TCAction())")
        lines.append(f"newServer({{address='127.0.0.1:{self.upstream_port}', name='knot', "
                     f"checkName='{dnslab.ZONE}.', checkType='SOA'}})")
        return "\n".join(lines) + "\n"

    def start(self, timeout: float = READY_TIMEOUT) -> "DnsCryptLab":
        """Starts dnsdist and returns once it answers plain DNS and serves its certificates on
        every DNSCrypt port; raises otherwise."""
        path = os.path.join(self.folder, "dnsdist.conf")
        with open(path, "w", encoding="ascii") as f:
            f.write(self.config())
        checks = [lambda: dnslab.answers_correctly("127.0.0.1", self.plain_port)]
        for host, port in [(h, self.port) for h in self.hosts] + [("127.0.0.1", self.v1_port),
                                                                   ("127.0.0.1", self.tc_port)]:
            checks.append(lambda host=host, port=port: serves_certificates(host, port))
        command = ["dnsdist", "--supervised", "--disable-syslog", "-C", path]
        if self.launch(command, checks, lambda check: check(), timeout):
            self.stop()
            raise RuntimeError(f"dnsdist did not come up:\n{self.log()}")
        return self


def start_resolver(stack: contextlib.ExitStack, knot_port: int,
                   folder: str) -> list[tuple[str, str]]:
    """Starts dnsdist as a DNSCrypt resolver in front of Knot on stack, with a provider made in
    a sub-folder of folder; gives the stamps of its ports."""
    provider = make_provider(serving.subfolder(folder, "provider"))
    front = stack.enter_context(DnsCryptLab(knot_port, provider,
                                            serving.subfolder(folder, "dnscrypt")))
    return [("DNSCrypt stamp (dnsdist)", front.stamp()),
            ("DNSCrypt stamp on ::1", front.stamp("::1")),
            ("DNSCrypt stamp, es-version 1 only", front.stamp_v1())]


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="dnsdist as a DNSCrypt resolver in front of "
                                                 "the Knot lab, on loopback")
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve", help="run Knot and dnsdist, print the stamps, stop them on "
                                         "Ctrl+C or SIGTERM")
    serving.add_serve_options(serve)
    args = parser.parse_args(argv)

    def start(stack: contextlib.ExitStack) -> tuple[list[tuple[str, str]], None]:
        knot = stack.enter_context(dnslab.KnotLab(folder=serving.subfolder(args.dir, "knot")))
        return start_resolver(stack, knot.port, args.dir), None

    return serving.serve(args, start)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
