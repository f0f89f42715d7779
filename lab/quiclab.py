"""QUIC peers for the Knot lab, on loopback: caddy (HTTP/3), our own DNS-over-QUIC server with
fault modes, and @matrixai/quic (quiche under Node) as an independent DNS-over-QUIC stack.

- CaddyLab: caddy serving HTTP/3, HTTP/2 and HTTP/1.1 with the lab's test certificate on
  127.0.0.1 and ::1, reverse-proxying GET /dns-query to dnsdist's plain-HTTP DoH listener (see
  tlslab.DnsdistLab), and /private/dns-query the same way behind basic authentication. It runs
  with its admin endpoint off, no trust-store installation, its storage, HOME and XDG folders in
  its own temporary folder, explicit ports and loopback addresses only; never as a service.
- DoqServer: lab/doq_server.cpp (built beside the binary as tamsevo_doq_server) in front
  of Knot, with its fault modes and a record of every query.
- MatrixDoqPeer: lab/npm/doq_peer.mjs in front of Knot; needs scripts/install-npm-peers.sh.

Every server is started as a child process and stopped by its pid; none looks anything up.

    python3 lab/quiclab.py serve --dir DIR    Knot, dnsdist, caddy and the DoQ servers until Ctrl+C

    with dnslab.KnotLab() as knot, tlslab.DnsdistLab(knot.port, certs) as dnsdist, \\
            CaddyLab(dnsdist.http_port, certs) as caddy:
        ... caddy.h3 ...
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dnslab  # noqa: E402
import dnswire  # noqa: E402
import serving  # noqa: E402
import stamps  # noqa: E402
import tlslab  # noqa: E402

LAB = os.path.dirname(os.path.abspath(__file__))
NPM_FOLDER = os.path.join(LAB, "npm")
READY_TIMEOUT = 20.0
PRIVATE_PATH = "/private/dns-query"
DEFAULT_DOQ_SERVER = os.path.join(serving.ROOT, "build", "tamsevo_doq_server")
# The basic-authentication credentials of caddy's private path when a lab is served by hand.
SERVE_USER = "lab"
SERVE_PASSWORD = "lab-password"


def udp_port_taken(host: str, port: int) -> bool:
    """True when something has bound the UDP port on host (a bind attempt fails)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        try:
            s.bind((host, port))
        except OSError:
            return True
    return False


class CaddyLab(tlslab.FrontEnd):
    """caddy with HTTP/3 in front of dnsdist's plain-HTTP DoH listener."""

    name = "caddy"
    hosts = ["127.0.0.1", "::1"]

    def __init__(self, http_upstream: int, certs: tlslab.Certificates, user: str, password: str,
                 folder: str | None = None):
        super().__init__(http_upstream, certs, folder)
        self.user = user
        self.password = password
        self.http_port, self.https_port = tlslab.free_ports(2, self.hosts)
        self.doh_port = self.https_port

    @property
    def h3(self) -> str:
        return f"h3://127.0.0.1:{self.https_port}{tlslab.DOH_PATH}"

    def environment(self) -> dict:
        home = os.path.join(self.folder, "home")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "XDG_DATA_HOME": os.path.join(home, "data"),
               "XDG_CACHE_HOME": os.path.join(home, "cache")}
        for path in (env["XDG_CONFIG_HOME"], env["XDG_DATA_HOME"], env["XDG_CACHE_HOME"]):
            os.makedirs(path, exist_ok=True)
        return env

    def password_hash(self) -> str:
        proc = subprocess.run(["caddy", "hash-password", "--plaintext", self.password],
                              capture_output=True, text=True, timeout=60, env=self.environment(),
                              stdin=subprocess.DEVNULL)
        if proc.returncode != 0:
            raise RuntimeError(f"caddy hash-password failed: {proc.stderr}")
        return proc.stdout.strip()

    def config(self) -> str:
        storage = os.path.join(self.folder, "storage")
        return f"""{{
	admin off
	skip_install_trust
	storage file_system {storage}
	http_port {self.http_port}
	https_port {self.https_port}
	auto_https disable_redirects
	default_bind 127.0.0.1 [::1]
	log {{
		output stderr
		level WARN
	}}
	servers {{
		protocols h1 h2 h3
	}}
}}
""" + self.sites()

    def site_names(self, port: int) -> str:
        """The site addresses of caddy's test certificate's names on port."""
        return ", ".join(f"https://{h}:{port}" for h in ("127.0.0.1", "[::1]", "localhost"))

    def sites(self) -> str:
        """The site blocks: DoH on https_port, the private path behind basic authentication
        and, from site_extra(), further directives."""
        upstream = f"127.0.0.1:{self.upstream_port}"
        return f"""{self.site_names(self.https_port)} {{
	bind 127.0.0.1 [::1]
	tls {self.certs.server} {self.certs.key}
{self.site_extra()}	handle {tlslab.DOH_PATH} {{
		reverse_proxy {upstream}
	}}
	handle {PRIVATE_PATH} {{
		basicauth {{
			{self.user} {self.password_hash()}
		}}
		reverse_proxy {upstream}
	}}
	handle {{
		respond 404
	}}
}}
"""

    def site_extra(self) -> str:
        """Directives added to the DoH site (tab-indented lines), none here."""
        return ""

    def command(self) -> list[str]:
        path = os.path.join(self.folder, "Caddyfile")
        with open(path, "w", encoding="ascii") as f:
            f.write(self.config())
        return ["caddy", "run", "--config", path, "--adapter", "caddyfile"]

    def checks(self) -> list:
        checks = []
        for host in self.hosts:
            checks.append(tlslab._doh_check(host, self.https_port, self.certs.ca))
            checks.append(lambda host=host: udp_port_taken(host, self.https_port))
        return checks

    def warm_credentials(self, timeout: float = 60.0) -> None:
        """Asks the private path once with the right credentials over HTTP/1.1. Checking a
        bcrypt hash takes caddy about a second; it caches the outcome, so later requests with
        the same credentials are answered at once."""
        context = tlslab.client_context(self.certs.ca, ["http/1.1"])
        connection = http.client.HTTPSConnection("127.0.0.1", self.https_port, timeout=timeout,
                                                 context=context)
        credentials = base64.b64encode(f"{self.user}:{self.password}".encode()).decode()
        wire = dnswire.make_query(dnslab.WWW, dnswire.TYPE_A, subnet=dnslab.subnet_text(10, 20))
        encoded = base64.urlsafe_b64encode(wire).decode("ascii").rstrip("=")
        try:
            connection.request("GET", f"{PRIVATE_PATH}?dns={encoded}",
                               headers={"Accept": "application/dns-message",
                                        "Authorization": f"Basic {credentials}"})
            response = connection.getresponse()
            response.read()
            if response.status != 200:
                raise RuntimeError(f"caddy answered the private path with {response.status}")
        finally:
            connection.close()

    def start(self, timeout: float = READY_TIMEOUT) -> "CaddyLab":
        command = self.command()
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=log, start_new_session=True,
                                            env=self.environment())
        pending = list(self.checks())
        deadline = time.monotonic() + timeout
        while pending and time.monotonic() < deadline and self.process.poll() is None:
            if pending[0]():
                pending.pop(0)
            else:
                time.sleep(0.05)
        if pending:
            self.stop()
            raise RuntimeError(f"caddy did not come up:\n{self.log()}")
        return self


class ReadyLineServer(dnslab.LoggedServer):
    """A server whose output goes to its log and that writes "ready HOST PORT" there once it
    listens."""

    def command(self) -> list[str]:
        raise NotImplementedError

    def start(self, timeout: float = READY_TIMEOUT) -> "ReadyLineServer":
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=log, start_new_session=True, cwd=self.folder)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.process.poll() is None:
            for line in self.log().splitlines():
                words = line.split()
                if len(words) == 3 and words[0] == "ready":
                    self.port = int(words[2])
                    return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{self.name} did not start:\n{self.log()}")

    @property
    def quic(self) -> str:
        return f"quic://127.0.0.1:{self.port}"


class RecordingServer(ReadyLineServer):
    """A ready-line server that appends one JSON line per request to record.jsonl in its
    folder; received() reads them back, also after stop()."""

    def __init__(self, folder: str | None, prefix: str):
        super().__init__(folder, prefix)
        self.record_path = os.path.join(self.folder, "record.jsonl")

    def received(self) -> list[dict]:
        """One entry per request, in arrival order (see the server's source)."""
        try:
            with open(self.record_path, encoding="ascii") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def stop(self) -> None:
        """Stops the server but keeps its folder (and record) until cleanup()."""
        own = self._own_folder
        self._own_folder = False
        super().stop()
        self._own_folder = own

    def cleanup(self) -> None:
        self.stop()
        if self._own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __exit__(self, *exc) -> None:
        self.cleanup()


class FaultServer(RecordingServer):
    """One of the lab's own QUIC servers in front of Knot (binary): cert (default: the valid
    test certificate), mode and every select its fault (see its source), hosts the addresses
    it listens on; resumption False refuses every session ticket."""

    def __init__(self, binary: str, upstream_port: int, certs: tlslab.Certificates,
                 cert: str | None, mode: str, every: int, hosts: list[str], resumption: bool,
                 port: int, folder: str | None, prefix: str):
        super().__init__(folder, prefix)
        self.binary = os.path.abspath(binary)  # it runs in its own folder
        self.upstream_port = upstream_port
        self.cert = cert or certs.server
        self.key = certs.key
        self.mode = mode
        self.every = every
        self.hosts = hosts
        self.resumption = resumption
        self.port = port

    def command(self) -> list[str]:
        command = [self.binary, "--cert", self.cert, "--key", self.key,
                   "--upstream", str(self.upstream_port), "--port", str(self.port),
                   "--mode", self.mode, "--every", str(self.every), "--record", self.record_path]
        for host in self.hosts:
            command += ["--listen", host]
        if not self.resumption:
            command.append("--no-resumption")
        return command


class DoqServer(FaultServer):
    """tamsevo_doq_server in front of Knot on 127.0.0.1 and ::1: mode and every select its
    fault (see its source), alpns the protocols it accepts, in its order of preference,
    max_streams the streams a client may have open at once (the server's default when None)."""

    name = "doq-server"

    def __init__(self, binary: str, upstream_port: int, certs: tlslab.Certificates,
                 cert: str | None = None, mode: str = "answer", every: int = 1,
                 alpns: list[str] | None = None, resumption: bool = True, port: int = 0,
                 folder: str | None = None, max_streams: int | None = None):
        super().__init__(binary, upstream_port, certs, cert, mode, every, ["127.0.0.1", "::1"],
                         resumption, port, folder, "tamsevo-doq-")
        self.alpns = alpns or ["doq"]
        self.max_streams = max_streams

    def command(self) -> list[str]:
        command = super().command()
        for alpn in self.alpns:
            command += ["--alpn", alpn]
        if self.max_streams is not None:
            command += ["--max-streams", str(self.max_streams)]
        return command


def npm_peer_missing() -> str | None:
    """Why the npm peer cannot run, or None when it can."""
    if shutil.which("node") is None:
        return "node is not installed (scripts/install-deps.sh)"
    if not os.path.isdir(os.path.join(NPM_FOLDER, "node_modules", "@matrixai", "quic")):
        return "@matrixai/quic is not installed (scripts/install-npm-peers.sh)"
    return None


class MatrixDoqPeer(ReadyLineServer):
    """lab/npm/doq_peer.mjs (@matrixai/quic) in front of Knot on 127.0.0.1."""

    name = "matrix-quic"

    def __init__(self, upstream_port: int, certs: tlslab.Certificates, folder: str | None = None):
        super().__init__(folder, "tamsevo-matrix-quic-")
        self.upstream_port = upstream_port
        self.certs = certs
        self.port = 0

    def command(self) -> list[str]:
        return ["node", os.path.join(NPM_FOLDER, "doq_peer.mjs"), "--host", "127.0.0.1",
                "--cert", self.certs.server, "--key", self.certs.key,
                "--upstream", str(self.upstream_port)]



def start_peers(stack: contextlib.ExitStack, knot_port: int, dnsdist: tlslab.DnsdistLab,
                certs: tlslab.Certificates, folder: str,
                doq_binary: str = DEFAULT_DOQ_SERVER) -> list[tuple[str, str]]:
    """Starts caddy in front of dnsdist's plain-HTTP listener, the ngtcp2 DoQ server (when its
    binary is built) and the npm DoQ peer (when installed) on stack, each in a sub-folder of
    folder; gives the -d address of each transport they serve."""
    caddy = stack.enter_context(CaddyLab(dnsdist.http_port, certs, SERVE_USER, SERVE_PASSWORD,
                                         serving.subfolder(folder, "caddy")))
    rows = [("HTTP/3 (caddy)", caddy.h3),
            ("HTTP/3 with basic auth (caddy)",
             f"h3://{SERVE_USER}:{SERVE_PASSWORD}@127.0.0.1:{caddy.https_port}{PRIVATE_PATH}"),
            ("DoH h2/h1.1 (caddy)", caddy.doh)]
    if os.access(doq_binary, os.X_OK):
        doq = stack.enter_context(DoqServer(doq_binary, knot_port, certs,
                                            folder=serving.subfolder(folder, "doq")))
        pin = stamps.certificate_hash(certs.server)
        rows += [("DoQ (ngtcp2 lab server)", doq.quic),
                 ("DoQ stamp, certificate pinned",
                  stamps.doq_stamp("127.0.0.1", f"localhost:{doq.port}", [pin]))]
    else:
        print(f"quiclab: {doq_binary} is not built; no ngtcp2 DoQ server", file=sys.stderr)
    missing = npm_peer_missing()
    if missing is None:
        peer = stack.enter_context(MatrixDoqPeer(knot_port, certs,
                                                 serving.subfolder(folder, "matrix-quic")))
        rows.append(("DoQ (@matrixai/quic)", peer.quic))
    else:
        print(f"quiclab: no @matrixai/quic DoQ peer: {missing}", file=sys.stderr)
    return rows


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        description="QUIC peers for the Knot lab on loopback: caddy (HTTP/3) in front of "
                    "dnsdist, the ngtcp2 DoQ lab server and @matrixai/quic")
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve", help="run Knot, dnsdist, caddy and the DoQ servers, print "
                                         "their addresses, stop them on Ctrl+C or SIGTERM")
    serving.add_serve_options(serve)
    serve.add_argument("--doq-server", default=DEFAULT_DOQ_SERVER,
                       help="the ngtcp2 DoQ lab server binary (default: %(default)s)")
    args = parser.parse_args(argv)

    def start(stack: contextlib.ExitStack) -> tuple[list[tuple[str, str]], str]:
        certs = tlslab.make_certificates(serving.subfolder(args.dir, "certs"))
        knot = stack.enter_context(dnslab.KnotLab(folder=serving.subfolder(args.dir, "knot")))
        dnsdist = stack.enter_context(
            tlslab.DnsdistLab(knot.port, certs, serving.subfolder(args.dir, "dnsdist")))
        return start_peers(stack, knot.port, dnsdist, certs, args.dir, args.doq_server), \
            certs.bundle

    return serving.serve(args, start)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
