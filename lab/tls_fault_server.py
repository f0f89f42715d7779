"""A scripted DNS-over-HTTPS or DNS-over-TLS server on loopback, for the faults no real server
shows on demand: bad certificates, old TLS versions, HTTP errors, wrong message IDs, redirects,
silence.

It records every request it receives (one JSON line each, written before it answers) and
answers according to its mode. Answers come from an upstream plain DNS server (the Knot lab),
asked over UDP with the very query the client sent, so a full sweep through this server gets
the lab's tailored answers.

DNS over HTTPS (--protocol doh), HTTP/1.1 only (ALPN "http/1.1"), any path:
    answer     GET with ?dns=...: the upstream's reply, status 200, application/dns-message.
    status404  status 404 with a short text body.
    badid      the upstream's reply with its message ID set to BAD_ID.
    redirect   --hops N: /dns-query redirects (302, or --redirect-status) to /hop/1, /hop/1 to
               /hop/2, ... and /hop/N answers; N < 0 redirects each request to its own URL,
               for ever. The query part goes along. With --redirect-host H the Location is an
               absolute https URL to H on the same port (another origin for the client).
    silent     reads the request and never replies (the connection is held until the client
               closes it, at most SILENT_LIMIT seconds).
DNS over TLS (--protocol dot), length-prefixed messages on one connection:
    answer     the upstream's reply.
    badid      the upstream's reply with the query's message ID plus one.
    silent     reads queries and never replies.
    reorder    holds the reply to each connection's first query until two later queries of
               the connection were answered (or none came for HOLD_LIMIT seconds), then sends
               it: replies out of order for a client that pipelines. Records {"released": the
               held query, "after": replies sent before it}.
    stray      before each reply, the same reply with the query's message ID plus one.
    closemid   the first connection answers its first query, reads two more (recorded with
               "unanswered": true) and closes without replying; later connections answer.

TLS: --cert/--key give the certificate (the test certificates of tlslab); --tls11 limits the
server to TLS 1.1 (with the legacy ciphers that TLS 1.1 needs). A handshake that fails is
recorded too ({"handshake": error text}).

Record lines: {"path", "params" (query parameters as [name, value] pairs), "headers" ([name,
value] pairs in arrival order), "method", "version" (TLS), "alpn", "dns" (the query: id,
qname, qtype, ecs), "status" (what was answered, null for silent)} for DNS over HTTPS;
{"dns", "version", "alpn"} for DNS over TLS.

Run as a script it prints "ready HOST PORT" once it listens, then serves until SIGTERM.

    python3 lab/tls_fault_server.py --protocol doh --mode status404 --cert C --key K \\
        --record /tmp/r.jsonl [--upstream 127.0.0.1:5300] [--port P] [--tls11] [--hops N]
"""

from __future__ import annotations

import argparse
import base64
import http.server
import ipaddress
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dnswire  # noqa: E402
import labproc  # noqa: E402

PROTOCOLS = ("doh", "dot")
MODES = {
    "doh": ("answer", "status404", "badid", "redirect", "silent"),
    "dot": ("answer", "badid", "silent", "reorder", "closemid", "stray"),
}
BAD_ID = 0x4D2
SILENT_LIMIT = 60.0
HOLD_LIMIT = 5.0
IDLE_LIMIT = 30.0
UPSTREAM_TIMEOUT = 2.0


class Behaviour:
    """What the server answers, and the record file; shared by all connection threads."""

    def __init__(self, protocol: str, mode: str, upstream: tuple[str, int] | None, hops: int,
                 record_path: str | None, redirect_status: int = 302,
                 redirect_host: str | None = None):
        if mode not in MODES[protocol]:
            raise ValueError(f"mode {mode!r} is not one of {protocol}'s modes")
        self.protocol = protocol
        self.mode = mode
        self.upstream = upstream
        self.hops = hops
        self.redirect_status = redirect_status
        self.redirect_host = redirect_host
        self._lock = threading.Lock()
        self._record = open(record_path, "a", encoding="utf-8") if record_path else None
        self._connections = 0

    def next_connection(self) -> int:
        """The number of a new connection, from 1."""
        with self._lock:
            self._connections += 1
            return self._connections

    def record(self, entry: dict) -> None:
        if self._record is not None:
            with self._lock:
                self._record.write(json.dumps(entry) + "\n")
                self._record.flush()

    def ask_upstream(self, wire: bytes) -> bytes:
        """The upstream's reply to the query as sent (raises OSError when there is none)."""
        if self.upstream is None:
            raise OSError("no upstream configured")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(UPSTREAM_TIMEOUT)
            s.connect(self.upstream)
            s.send(wire)
            return s.recv(65535)


def describe_query(wire: bytes) -> dict:
    """The recorded form of a query: id, qname, qtype, ecs; or the parse error."""
    try:
        message = dnswire.parse_message(wire)
        question = message.questions[0] if message.questions else None
        return {"id": message.id, "qname": question.name if question else None,
                "qtype": question.qtype if question else None, "ecs": message.ecs()}
    except (ValueError, IndexError) as e:
        return {"error": str(e), "hex": wire.hex()}


def with_id(wire: bytes, msg_id: int) -> bytes:
    return struct.pack("!H", msg_id) + wire[2:]


def server_context(cert: str, key: str, tls11: bool, alpn: list[str]) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if tls11:
        # OpenSSL 3 offers TLS 1.1 only at security level 0. Python warns that the version is
        # deprecated, which is the point here.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            context.minimum_version = ssl.TLSVersion.TLSv1_1
            context.maximum_version = ssl.TLSVersion.TLSv1_1
    else:
        context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.set_alpn_protocols(alpn)
    return context


class _TlsServerMixin:
    """Makes the TLS handshake in the connection's own thread, so a slow or failing client never
    holds up the accept loop, and records failed handshakes."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def finish_request(self, request, client_address):
        request.settimeout(IDLE_LIMIT)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.behaviour.record({"handshake": str(e)})
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


class _DohHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # the record file says it all
        pass

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def _serve(self):
        behaviour: Behaviour = self.server.behaviour
        url = urllib.parse.urlsplit(self.path)
        params = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        body = b""
        if self.command == "POST":
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        wire = body or _decode_dns_param(params)
        entry = {
            "method": self.command,
            "path": url.path,
            "params": params,
            "headers": [[k, v] for k, v in self.headers.items()],
            "version": self.connection.version(),
            "alpn": self.connection.selected_alpn_protocol(),
            "dns": describe_query(wire) if wire is not None else None,
            "status": None,
        }
        mode = behaviour.mode
        if mode == "silent":
            behaviour.record(entry)
            _hold(self.connection)
            self.close_connection = True
            return
        if mode == "status404":
            self._send(entry, 404, b"not here\n", "text/plain")
            return
        if mode == "redirect":
            hop = _hop_of(url.path)
            if behaviour.hops < 0 or hop < behaviour.hops:
                target = url.path if behaviour.hops < 0 else f"/hop/{hop + 1}"
                if url.query:
                    target += "?" + url.query
                if behaviour.redirect_host:
                    port = self.server.server_address[1]
                    target = f"https://{behaviour.redirect_host}:{port}{target}"
                self._send(entry, behaviour.redirect_status, b"", "text/plain",
                           {"Location": target})
                return
        if wire is None:
            self._send(entry, 400, b"no dns parameter\n", "text/plain")
            return
        try:
            reply = behaviour.ask_upstream(wire)
        except OSError as e:
            self._send(entry, 502, f"upstream: {e}\n".encode(), "text/plain")
            return
        if mode == "badid":
            reply = with_id(reply, BAD_ID)
        self._send(entry, 200, reply, "application/dns-message")

    def _send(self, entry: dict, status: int, body: bytes, content_type: str,
              extra: dict | None = None) -> None:
        entry["status"] = status
        self.server.behaviour.record(entry)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


def _decode_dns_param(params: list[tuple[str, str]]) -> bytes | None:
    for name, value in params:
        if name == "dns":
            try:
                return base64.urlsafe_b64decode(value + "=" * (-len(value) % 4))
            except ValueError:
                return b""
    return None


def _hop_of(path: str) -> int:
    parts = path.strip("/").split("/")
    if len(parts) == 2 and parts[0] == "hop" and parts[1].isdigit():
        return int(parts[1])
    return 0


def _hold(sock) -> None:
    """Waits until the peer closes the connection, at most SILENT_LIMIT seconds."""
    deadline = time.monotonic() + SILENT_LIMIT
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.5)
        if not ready:
            continue
        try:
            if not sock.recv(4096):
                return
        except (OSError, ssl.SSLError):
            return


class _DotHandler(socketserver.BaseRequestHandler):
    def handle(self):
        behaviour: Behaviour = self.server.behaviour
        sock = self.request
        connection = behaviour.next_connection()
        read = 0
        held: tuple[bytes, bytes] | None = None  # the first query and its reply, in reorder
        answered_since = 0
        while True:
            if held is not None and not sock.pending() and \
                    not select.select([sock], [], [], HOLD_LIMIT)[0]:
                answered_since = self._release(sock, held, answered_since)
                held = None
            header = _recv_exact(sock, 2)
            if header is None:
                return
            wire = _recv_exact(sock, struct.unpack("!H", header)[0])
            if wire is None:
                return
            read += 1
            unanswered = behaviour.mode == "closemid" and connection == 1 and read > 1
            entry = {"dns": describe_query(wire), "version": sock.version(),
                     "alpn": sock.selected_alpn_protocol(), "connection": connection}
            if unanswered:
                entry["unanswered"] = True
            behaviour.record(entry)
            if behaviour.mode == "silent":
                _hold(sock)
                return
            if unanswered:
                if read == 3:
                    sock.close()
                    return
                continue
            try:
                reply = behaviour.ask_upstream(wire)
            except OSError:
                return
            if behaviour.mode == "badid":
                reply = with_id(reply, (struct.unpack_from("!H", wire)[0] + 1) & 0xFFFF)
            if behaviour.mode == "stray":
                other = with_id(reply, (struct.unpack_from("!H", wire)[0] + 1) & 0xFFFF)
                sock.sendall(struct.pack("!H", len(other)) + other)
            if behaviour.mode == "reorder" and read == 1:
                held = (wire, reply)
                continue
            sock.sendall(struct.pack("!H", len(reply)) + reply)
            if held is not None:
                answered_since += 1
                if answered_since == 2:
                    answered_since = self._release(sock, held, answered_since)
                    held = None

    def _release(self, sock, held: tuple[bytes, bytes], answered_since: int) -> int:
        wire, reply = held
        self.server.behaviour.record({"released": describe_query(wire), "after": answered_since})
        sock.sendall(struct.pack("!H", len(reply)) + reply)
        return 0


def _recv_exact(sock, count: int) -> bytes | None:
    out = b""
    while len(out) < count:
        try:
            chunk = sock.recv(count - len(out))
        except (OSError, ssl.SSLError):
            return None
        if not chunk:
            return None
        out += chunk
    return out


def make_server(protocol: str, host: str, port: int, behaviour: Behaviour,
                context: ssl.SSLContext) -> socketserver.TCPServer:
    family = socket.AF_INET6 if ipaddress.ip_address(host).version == 6 else socket.AF_INET
    if protocol == "doh":
        base, handler = http.server.HTTPServer, _DohHandler
    else:
        base, handler = socketserver.TCPServer, _DotHandler

    class Server(_TlsServerMixin, socketserver.ThreadingMixIn, base):
        address_family = family

        def server_bind(self):
            # HTTPServer.server_bind would look the host's name up (a reverse query that may
            # leave loopback); the name is never used.
            socketserver.TCPServer.server_bind(self)
            self.server_name, self.server_port = self.server_address[:2]

    server = Server((host, port), handler)
    server.behaviour = behaviour
    server.context = context
    return server


class TlsFaultServerProcess(labproc.ServerProcess):
    """The fault server run as a child process: started, read back and stopped by its pid.
    received() gives every recorded request and failed handshake, in arrival order."""

    script = os.path.abspath(__file__)
    what = "fault server"
    record_prefix = "tamsevo-tlsfault-"

    def __init__(self, protocol: str, mode: str, cert: str, key: str,
                 upstream_port: int | None = None, tls11: bool = False, hops: int = -1,
                 host: str = "127.0.0.1", port: int = 0, redirect_status: int = 302,
                 redirect_host: str | None = None):
        self.protocol = protocol
        self.mode = mode
        args = ["--protocol", protocol, "--mode", mode, "--cert", cert, "--key", key,
                "--host", host, "--port", str(port), "--hops", str(hops),
                "--redirect-status", str(redirect_status)]
        if redirect_host:
            args += ["--redirect-host", redirect_host]
        if upstream_port is not None:
            args += ["--upstream", f"127.0.0.1:{upstream_port}"]
        if tls11:
            args.append("--tls11")
        super().__init__(args, host, port)

    @property
    def address(self) -> str:
        """The client's address of this server (-d)."""
        if self.protocol == "doh":
            return f"https://{self.host}:{self.port}/dns-query"
        return f"tls://{self.host}:{self.port}"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="scripted DoH/DoT fault server on loopback")
    parser.add_argument("--protocol", choices=PROTOCOLS, required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free one")
    parser.add_argument("--upstream", help="plain DNS server HOST:PORT on loopback")
    parser.add_argument("--tls11", action="store_true", help="speak TLS 1.1 only")
    parser.add_argument("--hops", type=int, default=-1, help="redirects before an answer")
    parser.add_argument("--redirect-status", type=int, default=302,
                        help="status of the redirect mode's answers")
    parser.add_argument("--redirect-host",
                        help="host of an absolute Location (loopback names only); else relative")
    parser.add_argument("--record", help="file to append one JSON line per request to")
    args = parser.parse_args(argv)
    if not ipaddress.ip_address(args.host).is_loopback:
        parser.error("only loopback addresses are served")
    upstream = None
    if args.upstream:
        host, port = args.upstream.rsplit(":", 1)
        if not ipaddress.ip_address(host).is_loopback:
            parser.error("the upstream must be on loopback")
        upstream = (host, int(port))
    if args.mode not in MODES[args.protocol]:
        parser.error(f"--mode must be one of {', '.join(MODES[args.protocol])}")
    if args.redirect_host not in (None, "localhost", "127.0.0.1", "::1"):
        parser.error("redirects lead to loopback only")
    behaviour = Behaviour(args.protocol, args.mode, upstream, args.hops, args.record,
                          args.redirect_status, args.redirect_host)
    alpn = ["http/1.1"] if args.protocol == "doh" else ["dot"]
    context = server_context(args.cert, args.key, args.tls11, alpn)
    server = make_server(args.protocol, args.host, args.port, behaviour, context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"ready {args.host} {server.server_address[1]}", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
