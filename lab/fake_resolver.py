"""A scripted DNS resolver on loopback for the behaviours no real server shows on demand.

It listens on UDP and TCP on one port, records every message it receives (one JSON line each,
written before it answers) and answers according to its mode:

    answer    A queries get the --a addresses, AAAA queries the --aaaa addresses, any other
              type an empty NOERROR answer; over UDP and TCP alike.
    tc        over UDP: an empty reply with the TC flag; over TCP: the full answer.
    stray     over UDP: first a reply with another message ID that carries the decoy address
              (DECOY_A / DECOY_AAAA), then the right reply; over TCP: the right reply.
    mismatch  over UDP: a reply whose question names another domain (MISMATCH_NAME) and carries
              the decoy address; over TCP: the right reply.
    silent    never answers (a TCP connection is held open until the client closes it).
    raw       answers with the bytes of --raw-hex exactly as given; with --raw-patch-id the first
              two bytes are replaced by the query's message ID. Over TCP the length prefix is
              added. For hostile or malformed replies.

Run as a script it prints "ready HOST PORT" once both sockets are bound, then serves until it is
killed (SIGTERM). A record line holds: transport ("udp"/"tcp"), id, qname, qtype, ecs (the
client-subnet option as "address/prefix", or null), opt (whether an OPT record was present),
rd; or, for a message that does not parse, transport, error and hex.

    python3 lab/fake_resolver.py --mode tc --a 192.0.2.55 --record /tmp/q.jsonl [--host H] [--port P]
"""

from __future__ import annotations

import argparse
import ipaddress
import json
import os
import select
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dnswire  # noqa: E402

MODES = ("answer", "tc", "stray", "mismatch", "silent", "raw")
DECOY_A = "203.0.113.66"
DECOY_AAAA = "2001:db8:dead::66"
MISMATCH_NAME = "mismatch.example.test."
TCP_IDLE_LIMIT = 30.0


class Behaviour:
    """What the server answers; shared by the UDP and TCP handlers."""

    def __init__(self, mode: str, a: list[str], aaaa: list[str], raw: bytes, raw_patch_id: bool,
                 record_path: str | None):
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}")
        self.mode = mode
        self.a = a
        self.aaaa = aaaa
        self.raw = raw
        self.raw_patch_id = raw_patch_id
        self._lock = threading.Lock()
        self._record = open(record_path, "a", encoding="utf-8") if record_path else None

    def record(self, transport: str, wire: bytes) -> dnswire.Message | None:
        """Writes the record line for one received message; gives it parsed, or None."""
        try:
            message = dnswire.parse_message(wire)
            entry = {
                "transport": transport,
                "id": message.id,
                "qname": message.questions[0].name if message.questions else None,
                "qtype": message.questions[0].qtype if message.questions else None,
                "ecs": message.ecs(),
                "opt": message.opt() is not None,
                "rd": message.rd,
            }
        except (ValueError, IndexError) as e:
            message = None
            entry = {"transport": transport, "error": str(e), "hex": wire.hex()}
        if self._record is not None:
            with self._lock:
                self._record.write(json.dumps(entry) + "\n")
                self._record.flush()
        return message

    def _reply(self, query: dnswire.Message, addresses: list[str] | None = None,
               qname: str | None = None, msg_id: int | None = None, tc: bool = False) -> bytes:
        question = query.questions[0] if query.questions else None
        questions = []
        answers = []
        if question is not None:
            name = qname or question.name
            questions = [dnswire.Question(name, question.qtype, question.qclass)]
            if addresses is None:
                addresses = self._addresses_for(question.qtype)
            answers = [dnswire.address_record(name, x) for x in addresses]
        flags = dnswire.FLAG_QR | dnswire.FLAG_RA | (query.flags & dnswire.FLAG_RD)
        if tc:
            flags |= dnswire.FLAG_TC
            answers = []
        return dnswire.build_message(query.id if msg_id is None else msg_id, flags, questions,
                                     answers)

    def _addresses_for(self, qtype: int) -> list[str]:
        if qtype == dnswire.TYPE_A:
            return self.a
        if qtype == dnswire.TYPE_AAAA:
            return self.aaaa
        return []

    def _decoys(self, query: dnswire.Message) -> list[str]:
        qtype = query.questions[0].qtype if query.questions else 0
        return [DECOY_AAAA] if qtype == dnswire.TYPE_AAAA else [DECOY_A]

    def _raw_reply(self, wire: bytes) -> bytes:
        if self.raw_patch_id and len(self.raw) >= 2 and len(wire) >= 2:
            return wire[:2] + self.raw[2:]
        return self.raw

    def replies(self, transport: str, wire: bytes) -> list[bytes]:
        """The messages to send back, in order, for one received message."""
        query = self.record(transport, wire)
        if self.mode == "silent":
            return []
        if self.mode == "raw":
            return [self._raw_reply(wire)]
        if query is None:
            return []
        if transport == "tcp" or self.mode == "answer":
            return [self._reply(query)]
        if self.mode == "tc":
            return [self._reply(query, tc=True)]
        if self.mode == "stray":
            stray = self._reply(query, addresses=self._decoys(query), msg_id=(query.id + 1) & 0xFFFF)
            return [stray, self._reply(query)]
        if self.mode == "mismatch":
            return [self._reply(query, addresses=self._decoys(query), qname=MISMATCH_NAME)]
        raise AssertionError(self.mode)


class _UDPHandler(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        for reply in self.server.behaviour.replies("udp", data):
            sock.sendto(reply, self.client_address)


class _TCPHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(TCP_IDLE_LIMIT)
        while True:
            header = _recv_exact(sock, 2)
            if header is None:
                return
            data = _recv_exact(sock, struct.unpack("!H", header)[0])
            if data is None:
                return
            for reply in self.server.behaviour.replies("tcp", data):
                sock.sendall(struct.pack("!H", len(reply)) + reply)


def _recv_exact(sock: socket.socket, count: int) -> bytes | None:
    out = b""
    while len(out) < count:
        try:
            chunk = sock.recv(count - len(out))
        except OSError:
            return None
        if not chunk:
            return None
        out += chunk
    return out


def _server_classes(host: str):
    family = socket.AF_INET6 if ipaddress.ip_address(host).version == 6 else socket.AF_INET

    class UDPServer(socketserver.ThreadingUDPServer):
        address_family = family
        daemon_threads = True
        allow_reuse_address = False

    class TCPServer(socketserver.ThreadingTCPServer):
        address_family = family
        daemon_threads = True
        allow_reuse_address = True
        request_queue_size = 128

    return UDPServer, TCPServer


def bind(host: str, port: int, behaviour: Behaviour, attempts: int = 20):
    """Binds UDP and TCP servers on one port (port 0 picks a free one); gives both."""
    udp_class, tcp_class = _server_classes(host)
    last_error = None
    for _ in range(attempts if port == 0 else 1):
        udp = udp_class((host, port), _UDPHandler)
        chosen = udp.server_address[1]
        try:
            tcp = tcp_class((host, chosen), _TCPHandler)
        except OSError as e:
            udp.server_close()
            last_error = e
            continue
        udp.behaviour = behaviour
        tcp.behaviour = behaviour
        return udp, tcp
    raise OSError(f"cannot bind UDP and TCP on one port: {last_error}")


def serve(host: str, port: int, behaviour: Behaviour, ready=None) -> None:
    """Serves until the process is killed."""
    udp, tcp = bind(host, port, behaviour)
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (udp, tcp)]
    for t in threads:
        t.start()
    if ready is not None:
        ready(udp.server_address[1])
    while True:
        time.sleep(3600)


class FakeResolverProcess:
    """The fake resolver run as a child process: started, read back and stopped by its pid."""

    def __init__(self, mode: str = "answer", host: str = "127.0.0.1", port: int = 0,
                 a: list[str] = (), aaaa: list[str] = (), raw: bytes = b"",
                 raw_patch_id: bool = False):
        self.mode = mode
        self.host = host
        self.port = port
        self.args = ["--mode", mode, "--host", host, "--port", str(port)]
        self.args += [x for addr in a for x in ("--a", addr)]
        self.args += [x for addr in aaaa for x in ("--aaaa", addr)]
        if raw:
            self.args += ["--raw-hex", raw.hex()]
        if raw_patch_id:
            self.args.append("--raw-patch-id")
        fd, self.record_path = tempfile.mkstemp(prefix="tamsevo-fake-", suffix=".jsonl")
        os.close(fd)
        self.process: subprocess.Popen | None = None

    @property
    def pid(self) -> int:
        return self.process.pid

    def start(self, timeout: float = 10.0) -> "FakeResolverProcess":
        """Starts the server and returns once it reports its port; raises otherwise."""
        with open(self.record_path + ".err", "wb") as err:
            self.process = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), *self.args, "--record",
                 self.record_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                start_new_session=True,
            )
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 256)
                if not chunk:
                    break
                line += chunk
        words = line.decode("ascii", errors="replace").split()
        if len(words) != 3 or words[0] != "ready":
            self.stop()
            raise RuntimeError(f"fake resolver did not start: {line!r}\n{self.errors()}")
        self.port = int(words[2])
        return self

    def stop(self) -> None:
        """Ends the server by its pid (bounded) and keeps its record file for received()."""
        if self.process is None:
            return
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=5)
        self.process.stdout.close()
        self.process = None

    def errors(self) -> str:
        """What the server wrote to its standard error (tracebacks of failed handlers)."""
        try:
            with open(self.record_path + ".err", encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def received(self) -> list[dict]:
        """Every message received so far, in arrival order (see the module's record lines)."""
        with open(self.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def cleanup(self) -> None:
        self.stop()
        for path in (self.record_path, self.record_path + ".err"):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass

    def __enter__(self) -> "FakeResolverProcess":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.cleanup()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="scripted DNS resolver on loopback")
    parser.add_argument("--mode", choices=MODES, default="answer")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--a", action="append", default=[], help="A address to answer with")
    parser.add_argument("--aaaa", action="append", default=[], help="AAAA address to answer with")
    parser.add_argument("--raw-hex", default="", help="reply bytes for mode raw, in hex")
    parser.add_argument("--raw-patch-id", action="store_true")
    parser.add_argument("--record", help="file to append one JSON line per received message to")
    args = parser.parse_args(argv)
    if not ipaddress.ip_address(args.host).is_loopback:
        parser.error("only loopback addresses are served")
    behaviour = Behaviour(args.mode, args.a, args.aaaa, bytes.fromhex(args.raw_hex),
                          args.raw_patch_id, args.record)

    def ready(port: int) -> None:
        print(f"ready {args.host} {port}", flush=True)

    serve(args.host, args.port, behaviour, ready)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
