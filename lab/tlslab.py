"""Encrypted front ends for the Knot lab, on loopback: test certificates, dnsdist and unbound.

- make_certificates: a test CA and server certificates made with certtool: a valid one (IP
  addresses 127.0.0.1 and ::1, DNS name localhost), an expired one, one for another name only
  (wrong.test) and one from a CA that no trust bundle holds. The client trusts the test CA
  through a bundle file put over the system's trust store in a private mount namespace (see the
  e2e support module), never by changing the machine. That bundle is the machine's own trust
  store with the test CA appended, so every run pays for a real trust store.
- DnsdistLab: dnsdist in front of Knot with DNS over TLS and DNS over HTTPS (HTTP/2 and
  HTTP/1.1) on 127.0.0.1 and ::1, plus plain DNS; no cache, the query's client subnet passes
  through to Knot unchanged.
- UnboundLab: unbound as a caching resolver with its subnet cache, forwarding everything to
  Knot, with DNS over TLS and DNS over HTTPS (HTTP/2 only) on 127.0.0.1, plus plain DNS.

Neither server ever sends a query anywhere but to Knot on loopback: dnsdist's version check is
switched off, unbound has no root hints fetch, no trust anchor and one forward zone. Each is
started as a child process and stopped by its pid. Stdlib only.

    with dnslab.KnotLab() as knot, DnsdistLab(knot.port, certs) as front:
        ... front.dot, front.doh ...

    python3 lab/tlslab.py serve --dir DIR   # Knot, dnsdist and unbound until SIGTERM or Ctrl-C
"""

from __future__ import annotations

import argparse
import base64
import dataclasses
import http.client
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dnslab  # noqa: E402
import dnswire  # noqa: E402

DOH_PATH = "/dns-query"
# The paths of dnsdist's plain-HTTP listener: the public one and one that the proxy in front
# guards with basic authentication.
HTTP_PATHS = [DOH_PATH, "/private/dns-query"]
SYSTEM_TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt"
READY_TIMEOUT = 20.0


# ---------------------------------------------------------------------------------------------
# Certificates

CA_TEMPLATE = """cn = "{cn}"
ca
cert_signing_key
crl_signing_key
expiration_days = 30
"""

SERVER_TEMPLATE = """cn = "{cn}"
{names}
tls_www_server
signing_key
encryption_key
{validity}
"""

LOOPBACK_NAMES = ['ip_address = "127.0.0.1"', 'ip_address = "::1"', 'dns_name = "localhost"']
VALID_DAYS = "expiration_days = 30"
EXPIRED_DATES = ('activation_date = "2020-01-01 00:00:00 UTC"\n'
                 'expiration_date = "2021-01-01 00:00:00 UTC"')


@dataclasses.dataclass
class Certificates:
    """Paths of the test certificates (PEM). Every server certificate uses the same key."""

    folder: str
    ca: str  # the test CA
    bundle: str  # the trust bundle for the client: the machine's trust store and the test CA
    key: str  # the key of every server certificate
    server: str  # valid: 127.0.0.1, ::1 and localhost, issued by the test CA
    expired: str  # as server, but valid only during 2020
    wrong_name: str  # issued by the test CA for wrong.test alone
    unknown_ca: str  # as server, but issued by a CA outside the bundle


def _certtool(args: list[str]) -> None:
    proc = subprocess.run(["certtool", "--no-text", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    if proc.returncode != 0:
        raise RuntimeError(f"certtool {' '.join(args)} failed:\n{proc.stderr.decode()}")


def _write(path: str, text: str) -> str:
    with open(path, "w", encoding="ascii") as f:
        f.write(text)
    return path


def _new_key(path: str) -> str:
    _certtool(["--generate-privkey", "--key-type=ecdsa", "--curve=secp256r1", "--outfile", path])
    return path


def _new_ca(folder: str, name: str, cn: str) -> tuple[str, str]:
    key = _new_key(os.path.join(folder, f"{name}.key"))
    template = _write(os.path.join(folder, f"{name}.tmpl"), CA_TEMPLATE.format(cn=cn))
    cert = os.path.join(folder, f"{name}.pem")
    _certtool(["--generate-self-signed", "--load-privkey", key, "--template", template,
               "--outfile", cert])
    return cert, key


def _new_server(folder: str, name: str, key: str, ca: tuple[str, str], names: list[str],
                validity: str) -> str:
    text = SERVER_TEMPLATE.format(cn=name, names="\n".join(names), validity=validity)
    template = _write(os.path.join(folder, f"{name}.tmpl"), text)
    cert = os.path.join(folder, f"{name}.pem")
    _certtool(["--generate-certificate", "--load-privkey", key, "--load-ca-certificate", ca[0],
               "--load-ca-privkey", ca[1], "--template", template, "--outfile", cert])
    return cert


def make_certificates(folder: str) -> Certificates:
    """Makes the test CA, the server certificates and the trust bundle in folder."""
    os.makedirs(folder, exist_ok=True)
    ca = _new_ca(folder, "ca", "Tamsevo Test CA")
    other_ca = _new_ca(folder, "other-ca", "Tamsevo Unknown CA")
    key = _new_key(os.path.join(folder, "server.key"))
    bundle = os.path.join(folder, "bundle.pem")
    with open(bundle, "wb") as out:
        with open(SYSTEM_TRUST_STORE, "rb") as system:
            out.write(system.read().rstrip(b"\n") + b"\n")
        with open(ca[0], "rb") as test_ca:
            out.write(test_ca.read())
    return Certificates(
        folder=folder,
        ca=ca[0],
        bundle=bundle,
        key=key,
        server=_new_server(folder, "server", key, ca, LOOPBACK_NAMES, VALID_DAYS),
        expired=_new_server(folder, "expired", key, ca, LOOPBACK_NAMES, EXPIRED_DATES),
        wrong_name=_new_server(folder, "wrong-name", key, ca, ['dns_name = "wrong.test"'],
                               VALID_DAYS),
        unknown_ca=_new_server(folder, "unknown-ca", key, other_ca, LOOPBACK_NAMES, VALID_DAYS),
    )


# ---------------------------------------------------------------------------------------------
# Encrypted queries from Python, for readiness checks


def client_context(cafile: str | None, alpn: list[str] | None = None) -> ssl.SSLContext:
    """A client context that trusts cafile alone (no check at all when cafile is None)."""
    context = ssl.create_default_context(cafile=cafile)
    if cafile is None:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    if alpn:
        context.set_alpn_protocols(alpn)
    return context


def dot_query(host: str, port: int, wire: bytes, cafile: str | None, timeout: float = 2.0,
              context: ssl.SSLContext | None = None) -> dnswire.Message:
    """Sends one query over DNS over TLS on a new connection and gives the parsed reply (raises
    OSError, ValueError). A given context is used as it is; otherwise one trusting cafile."""
    context = context or client_context(cafile, ["dot"])
    with socket.create_connection((host, port), timeout=timeout) as raw:
        with context.wrap_socket(raw, server_hostname=host) as s:
            s.sendall(struct.pack("!H", len(wire)) + wire)
            length = struct.unpack("!H", _recv_exact(s, 2))[0]
            return dnswire.parse_message(_recv_exact(s, length))


def doh_query(host: str, port: int, wire: bytes, cafile: str | None, path: str = DOH_PATH,
              timeout: float = 2.0, context: ssl.SSLContext | None = None) -> dnswire.Message:
    """Sends one query over DNS over HTTPS (HTTP/1.1 GET) on a new connection and gives the
    parsed reply. A given context is used as it is; otherwise one trusting cafile."""
    context = context or client_context(cafile, ["http/1.1"])
    connection = http.client.HTTPSConnection(host, port, timeout=timeout, context=context)
    encoded = base64.urlsafe_b64encode(wire).decode("ascii").rstrip("=")
    try:
        connection.request("GET", f"{path}?dns={encoded}",
                           headers={"Accept": "application/dns-message"})
        response = connection.getresponse()
        body = response.read()
        if response.status != 200:
            raise OSError(f"status {response.status} from {host}:{port}{path}")
        return dnswire.parse_message(body)
    finally:
        connection.close()


def _recv_exact(sock, count: int) -> bytes:
    out = b""
    while len(out) < count:
        chunk = sock.recv(count - len(out))
        if not chunk:
            raise OSError("stream ended early")
        out += chunk
    return out


def answers_www(send, host: str, port: int) -> bool:
    """True when `send(host, port, wire)` gets www its tailored answer for one grid subnet."""
    wire = dnswire.make_query(dnslab.WWW, dnswire.TYPE_A, subnet=dnslab.subnet_text(10, 20))
    try:
        reply = send(host, port, wire)
    except (OSError, ValueError):
        return False
    return reply.addresses() == [dnslab.address_text(dnslab.grid_a(10, 20))]


# ---------------------------------------------------------------------------------------------
# Servers


def free_ports(count: int, hosts: list[str]) -> list[int]:
    """count distinct ports, each free for UDP and TCP on every host at the time of the call."""
    ports: list[int] = []
    for _ in range(20 * count):
        port = dnslab.pick_free_port(hosts)
        if port not in ports:
            ports.append(port)
        if len(ports) == count:
            return ports
    raise RuntimeError("no free ports found")


class FrontEnd(dnslab.LoggedServer):
    """A server process in front of Knot: config written to a folder, started, checked, stopped
    by its pid. Subclasses give the command, the config, the readiness checks and the ports
    dot_port and doh_port that dot and doh name."""

    name = "front end"

    def __init__(self, upstream_port: int, certs: Certificates, folder: str | None = None):
        super().__init__(folder, f"tamsevo-{self.name}-")
        self.upstream_port = upstream_port
        self.certs = certs

    @property
    def dot(self) -> str:
        """The DNS-over-TLS address for the client."""
        return f"tls://127.0.0.1:{self.dot_port}"

    @property
    def doh(self) -> str:
        """The DNS-over-HTTPS address for the client."""
        return f"https://127.0.0.1:{self.doh_port}{DOH_PATH}"

    def command(self) -> list[str]:
        raise NotImplementedError

    def checks(self) -> list:
        """Callables that are all true once the server serves every listener it has."""
        raise NotImplementedError

    def start(self, timeout: float = READY_TIMEOUT) -> "FrontEnd":
        """Starts the server and returns once every check passes; raises otherwise."""
        if self.launch(self.command(), self.checks(), lambda check: check(), timeout):
            self.stop()
            raise RuntimeError(f"{self.name} did not come up:\n{self.log()}")
        return self


def _dot_check(host: str, port: int, cafile: str):
    return lambda: answers_www(lambda h, p, w: dot_query(h, p, w, cafile), host, port)


def _doh_check(host: str, port: int, cafile: str):
    return lambda: answers_www(lambda h, p, w: doh_query(h, p, w, cafile), host, port)


def _plain_check(host: str, port: int):
    return lambda: dnslab.answers_correctly(host, port)


class DnsdistLab(FrontEnd):
    """dnsdist in front of Knot: plain DNS, DNS over TLS and DNS over HTTPS (HTTP/2 and
    HTTP/1.1, path /dns-query) on 127.0.0.1 and ::1, with the given certificate."""

    name = "dnsdist"
    hosts = ["127.0.0.1", "::1"]

    def __init__(self, upstream_port: int, certs: Certificates, folder: str | None = None,
                 tcp_upstream: bool = True):
        """tcp_upstream: False when the upstream takes UDP alone (a relay): DNS over TLS, which
        dnsdist passes on over TCP, is then left out of the readiness checks."""
        super().__init__(upstream_port, certs, folder)
        self.plain_port, self.dot_port, self.doh_port, self.http_port = free_ports(4, self.hosts)
        self.tcp_upstream = tcp_upstream

    def config(self) -> str:
        # The security poll would ask the machine's resolver for dnsdist's version status at
        # start-up: switched off first. No controlSocket and no webserver: nothing else listens.
        lines = ["setSecurityPollSuffix('')"]
        first = True
        for host in self.hosts:
            address = f"[{host}]" if ":" in host else host
            lines.append(f"{'setLocal' if first else 'addLocal'}('{address}:{self.plain_port}')")
            first = False
            lines.append(f"addTLSLocal('{address}:{self.dot_port}', '{self.certs.server}', "
                         f"'{self.certs.key}', {{minTLSVersion='tls1.2'}})")
            lines.append(f"addDOHLocal('{address}:{self.doh_port}', '{self.certs.server}', "
                         f"'{self.certs.key}', '{DOH_PATH}', {{minTLSVersion='tls1.2'}})")
        # DNS over plain HTTP on 127.0.0.1, for a reverse proxy in front (see quiclab.CaddyLab).
        paths = ", ".join(f"'{p}'" for p in HTTP_PATHS)
        lines.append(f"addDOHLocal('127.0.0.1:{self.http_port}', nil, nil, {{{paths}}})")
        # Health checks ask Knot for its own zone; the query's client subnet passes unchanged
        # (useClientSubnet is off) and nothing is cached (no packet cache is set).
        lines.append(f"newServer({{address='127.0.0.1:{self.upstream_port}', name='knot', "
                     f"checkName='{dnslab.ZONE}.', checkType='SOA'}})")
        return "\n".join(lines) + "\n"

    def command(self) -> list[str]:
        path = os.path.join(self.folder, "dnsdist.conf")
        with open(path, "w", encoding="ascii") as f:
            f.write(self.config())
        return ["dnsdist", "--supervised", "--disable-syslog", "-C", path]

    def checks(self) -> list:
        ca = self.certs.ca
        checks = []
        for host in self.hosts:
            checks.append(_plain_check(host, self.plain_port))
            if self.tcp_upstream:
                checks.append(_dot_check(host, self.dot_port, ca))
            checks.append(_doh_check(host, self.doh_port, ca))
        return checks


class UnboundLab(FrontEnd):
    """unbound as a caching resolver with its subnet cache, forwarding to Knot: plain DNS, DNS
    over TLS and DNS over HTTPS (HTTP/2 only, path /dns-query) on 127.0.0.1.

    An answer of scope 0 is cached for every subnet: a query for www without a client subnet
    (which unbound forwards with 127.0.0.0/24, outside every geo entry) would leave the zone's
    default answer in the cache for all later sweeps. Every query here carries a grid subnet."""

    name = "unbound"

    def __init__(self, upstream_port: int, certs: Certificates, folder: str | None = None):
        super().__init__(upstream_port, certs, folder)
        self.plain_port, self.dot_port, self.doh_port = free_ports(3, ["127.0.0.1"])

    def config(self) -> str:
        return f"""server:
    verbosity: 1
    username: ""
    chroot: ""
    pidfile: ""
    directory: "{self.folder}"
    use-syslog: no
    logfile: ""
    num-threads: 1
    interface-automatic: no
    port: {self.plain_port}
    interface: 127.0.0.1@{self.plain_port}
    interface: 127.0.0.1@{self.dot_port}
    interface: 127.0.0.1@{self.doh_port}
    tls-port: {self.dot_port}
    https-port: {self.doh_port}
    http-endpoint: "{DOH_PATH}"
    tls-service-key: "{self.certs.key}"
    tls-service-pem: "{self.certs.server}"
    access-control: 127.0.0.0/8 allow
    do-ip6: no
    # The subnet cache ahead of the iterator, no validator: no trust anchor is read or fetched.
    module-config: "subnetcache iterator"
    send-client-subnet: 127.0.0.1
    # A sweep leaves 676 subnets of one name in the cache; the default of 100 would evict them.
    max-ecs-tree-size-ipv4: 4096
    qname-minimisation: no
    prefetch: no
    do-not-query-localhost: no
    # test. is a locally served zone by default; the lab's zone lives below it.
    local-zone: "test." nodefault

remote-control:
    control-enable: no

forward-zone:
    name: "."
    forward-addr: 127.0.0.1@{self.upstream_port}
"""

    def command(self) -> list[str]:
        path = os.path.join(self.folder, "unbound.conf")
        with open(path, "w", encoding="ascii") as f:
            f.write(self.config())
        return ["unbound", "-d", "-c", path]

    def checks(self) -> list:
        return [_plain_check("127.0.0.1", self.plain_port),
                _dot_check("127.0.0.1", self.dot_port, self.certs.ca)]


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Knot with dnsdist and unbound in front")
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve", help="run Knot, dnsdist and unbound until SIGTERM/SIGINT")
    serve.add_argument("--dir", required=True, help="folder for certificates, configs, logs")
    args = parser.parse_args(argv)
    certs = make_certificates(os.path.join(args.dir, "certs"))
    os.makedirs(os.path.join(args.dir, "knot"), exist_ok=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    with dnslab.KnotLab(folder=os.path.join(args.dir, "knot")) as knot:
        dnsdist = DnsdistLab(knot.port, certs, os.path.join(args.dir, "dnsdist"))
        os.makedirs(dnsdist.folder, exist_ok=True)
        unbound = UnboundLab(knot.port, certs, os.path.join(args.dir, "unbound"))
        os.makedirs(unbound.folder, exist_ok=True)
        with dnsdist, unbound:
            print(f"knot     udp/tcp 127.0.0.1:{knot.port} (pid {knot.pid})")
            for front in (dnsdist, unbound):
                print(f"{front.name:<8} {front.dot} {front.doh} plain 127.0.0.1:"
                      f"{front.plain_port} (pid {front.pid})")
            print(f"trust    {certs.bundle}", flush=True)
            try:
                while not stop:
                    time.sleep(0.2)
            except KeyboardInterrupt:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
