"""HTTP/3 peers for the Knot lab, on loopback, for the faults of DNS over HTTPS over HTTP/3:

- H3FaultServer: lab/h3_fault_server.cpp (built beside the binary as tamsevo_h3_fault_server)
  in front of Knot, in one of its modes (answer, 425, goaway, reset, close-mid-reply, redirect,
  redirect-loop), with a record of every request (authority, Authorization, early data, status).
- CaddyRedirectLab: quiclab.CaddyLab (DoH over HTTP/3, HTTP/2 and HTTP/1.1 in front of dnsdist)
  with a second site on another port whose /dns-query `redir`s to the first site (another
  origin), and on the first site /old/dns-query redirected to /dns-query (the same origin).
- UdpRelayProcess (lab/udp_relay.py) counts the QUIC connections a client opens through it.

Every server is a child process stopped by its pid; none looks anything up.

    python3 lab/h3lab.py --binary build/tamsevo_h3_fault_server --mode goaway --every 7
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

import dnslab
import quiclab
import tlslab
from udp_relay import UdpRelayProcess  # noqa: F401  (part of this lab's interface)

OLD_PATH = "/old" + tlslab.DOH_PATH
MODES = ["answer", "425", "goaway", "reset", "close-mid-reply", "redirect", "redirect-loop"]


class H3FaultServer(quiclab.FaultServer):
    """tamsevo_h3_fault_server in front of Knot: mode, every and times select its fault (see its
    source); location and status the redirects'; host the address it listens on (127.0.0.1
    or ::1; "both" for the two)."""

    name = "h3-fault-server"

    def __init__(self, binary: str, upstream_port: int, certs: tlslab.Certificates,
                 cert: str | None = None, mode: str = "answer", every: int = 1, times: int = 1,
                 location: str | None = None, status: int = 307, host: str = "127.0.0.1",
                 resumption: bool = True, port: int = 0, folder: str | None = None):
        hosts = ["127.0.0.1", "::1"] if host == "both" else [host]
        super().__init__(binary, upstream_port, certs, cert, mode, every, hosts, resumption,
                         port, folder, "tamsevo-h3-")
        self.times = times
        self.location = location
        self.status = status

    def command(self) -> list[str]:
        command = super().command() + ["--times", str(self.times), "--status", str(self.status)]
        if self.location:
            command += ["--location", self.location]
        return command

    @property
    def origin(self) -> str:
        """The https origin of this server on its first address."""
        host = self.hosts[0]
        return f"https://{'[' + host + ']' if ':' in host else host}:{self.port}"

    @property
    def h3(self) -> str:
        """The client's address (-d) of this server on its first address."""
        return "h3" + self.origin[len("https"):] + tlslab.DOH_PATH


class CaddyRedirectLab(quiclab.CaddyLab):
    """CaddyLab plus a site on redirect_port whose /dns-query redirects (307, with the query) to
    /dns-query of the DoH site, another origin; on the DoH site itself, /old/dns-query
    redirects to /dns-query."""

    def __init__(self, http_upstream: int, certs: tlslab.Certificates, user: str, password: str,
                 folder: str | None = None):
        super().__init__(http_upstream, certs, user, password, folder)
        taken = {self.http_port, self.https_port}
        self.redirect_port = next(p for p in tlslab.free_ports(3, self.hosts) if p not in taken)

    def site_extra(self) -> str:
        return f"\tredir {OLD_PATH} {tlslab.DOH_PATH}?{{http.request.uri.query}} 307\n"

    def sites(self) -> str:
        target = f"https://127.0.0.1:{self.https_port}{{uri}}"
        return super().sites() + f"""{self.site_names(self.redirect_port)} {{
	bind 127.0.0.1 [::1]
	tls {self.certs.server} {self.certs.key}
	redir {tlslab.DOH_PATH} {target} 307
	respond 404
}}
"""

    def checks(self) -> list:
        checks = super().checks()
        for host in self.hosts:
            checks.append(lambda host=host: quiclab.udp_port_taken(host, self.redirect_port))
        return checks

    @property
    def redirecting_h3(self) -> str:
        """The h3 address whose every request is redirected to the DoH site."""
        return f"h3://127.0.0.1:{self.redirect_port}{tlslab.DOH_PATH}"


def main(argv: list[str]) -> int:
    """Starts Knot and one fault server in the given mode on loopback, prints the -d address
    and the CA bundle to trust, and stops both on Ctrl+C or SIGTERM."""
    parser = argparse.ArgumentParser(description=main.__doc__)
    parser.add_argument("--binary", required=True, help="the built tamsevo_h3_fault_server")
    parser.add_argument("--mode", choices=MODES, default="answer")
    parser.add_argument("--every", type=int, default=1)
    parser.add_argument("--times", type=int, default=1)
    parser.add_argument("--location", help="redirect target origin, for the redirect modes")
    parser.add_argument("--status", type=int, default=307)
    options = parser.parse_args(argv)
    folder = tempfile.mkdtemp(prefix="tamsevo-h3lab-")
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    try:
        certs = tlslab.make_certificates(folder)
        with dnslab.KnotLab() as knot, H3FaultServer(
                options.binary, knot.port, certs, mode=options.mode, every=options.every,
                times=options.times, location=options.location, status=options.status) as server:
            print(f"-d {server.h3}\ntrust {certs.bundle}\nrecord {server.record_path}",
                  flush=True)
            while not stop:
                time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
