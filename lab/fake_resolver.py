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
    echo      the reply repeats the query's question octet for octet (whatever its name holds,
              non-ASCII octets included) and answers A queries with the --a addresses, the
              owner a pointer to that question; over UDP and TCP alike.
    subnet    every query whose client subnet is a grid cell "a.b.0.0/16" gets its own answer,
              good_address() of the subnet; any other query an empty NOERROR answer.
    ecs       A queries get the --a addresses with a client-subnet option (scope 8) or other
              answers as --ecs tells (ECS_KINDS): the option echoed as asked, with another
              address, family or source prefix, with a scope beyond 32, left out, on a
              SERVFAIL, beside an A record of a foreign owner, or behind a CNAME chain.
    liar      every query with an IPv4 client subnet gets its option echoed with scope 8, a
              claim that the answer holds for the whole /8 around it; in LIAR_NETS the claim
              is broken: most /16s there get an answer of their own (scoped_answer()). A
              queries only; AAAA queries get an empty answer.
    honest    the same claim of scope 8, kept: one answer for each whole /8.
    hostile   a sweep in which some subnets get malformed replies: a query whose client subnet
              is a grid cell with hostile_kind() not None, and a query without client subnet,
              gets that hostile reply (HOSTILE_KINDS; each carries decoy addresses that must
              never be collected); every other query gets its good answer, good_address() of
              its subnet. Over UDP and TCP alike.

Run as a script it prints "ready HOST PORT" once both sockets are bound, then serves until it is
killed (SIGTERM). A record line holds: transport ("udp"/"tcp"), id, qname, qtype, ecs (the
client-subnet option as "address/prefix", or null), opt (whether an OPT record was present),
udpsize (the OPT record's payload size, or null), rd; or, for a message that does not parse,
transport, error and hex.

    python3 lab/fake_resolver.py --mode tc --a 192.0.2.55 --record /tmp/q.jsonl [--host H] [--port P]
"""

from __future__ import annotations

import argparse
import ipaddress
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dnswire  # noqa: E402
import labproc  # noqa: E402

MODES = ("answer", "tc", "stray", "mismatch", "silent", "raw", "echo", "subnet", "hostile", "ecs",
         "liar", "honest")
# Mode ecs: how the reply's client-subnet option, or its answer, differs from a plain echo.
ECS_KINDS = ("echoed", "address", "family", "source", "scope", "none", "servfail", "foreign",
             "cname")
ECS_SCOPE = 8
FOREIGN_NAME = "elsewhere.example.test."
CHAIN_NAMES = ("one.cdn.example.test.", "two.cdn.example.test.")
DECOY_A = "203.0.113.66"
DECOY_AAAA = "2001:db8:dead::66"
MISMATCH_NAME = "mismatch.example.test."
TCP_IDLE_LIMIT = 30.0

# Mode hostile: one grid subnet in HOSTILE_EVERY gets a hostile reply, the kinds taking turns.
HOSTILE_EVERY = 3
# The probe's query (no client subnet) gets this one: an HTTPS record with an ech parameter.
HOSTILE_PROBE_KIND = "svcb-keys-disordered"
GRID_STEP = 10
GRID_SIDE = 26

# Modes liar and honest: the scope every reply claims, and the /8s in which the liar breaks it.
# There only the /16s whose second octet is in LIAR_KEPT share the /8's answer: whichever /16
# of such a /8 a claim comes from, at most one other grid subnet there gets the same answer.
CLAIMED_SCOPE = 8
LIAR_NETS = ("10.0.0.0/8", "30.0.0.0/8", "170.0.0.0/8")
LIAR_KEPT = (0, 250)


def _grid_cell(subnet: str | None) -> tuple[int, int] | None:
    """(a, b) for the client subnet text "a.b.0.0/16" of a grid cell, else None."""
    if subnet is None or not subnet.endswith(".0.0/16"):
        return None
    a, b = (int(x) for x in subnet.split(".")[:2])
    if a % GRID_STEP or b % GRID_STEP:
        return None
    return a, b


def hostile_kind(subnet: str | None) -> str | None:
    """Mode hostile: the HOSTILE_KINDS name of the reply a query from subnet gets, or None when
    it gets its good answer. A query without client subnet gets HOSTILE_PROBE_KIND."""
    if subnet is None:
        return HOSTILE_PROBE_KIND
    cell = _grid_cell(subnet)
    if cell is None:
        return None
    index = cell[0] // GRID_STEP * GRID_SIDE + cell[1] // GRID_STEP
    if index % HOSTILE_EVERY:
        return None
    return HOSTILE_NAMES[index // HOSTILE_EVERY % len(HOSTILE_NAMES)]


def good_address(subnet: str, qtype: int) -> str:
    """Mode hostile: the one address a good answer for subnet "a.b.0.0/16" holds."""
    a, b = (int(x) for x in subnet.split(".")[:2])
    if qtype == dnswire.TYPE_AAAA:
        return f"2001:db8:{a:x}:{b:x}::1"
    return f"198.18.{a}.{b}"


def scoped_answer(mode: str, subnet: str) -> str:
    """Modes liar and honest: the one A address the reply for an IPv4 client subnet holds. The
    /8's own answer, but for the liar's /16s in LIAR_NETS whose second octet is not in
    LIAR_KEPT, which get an answer of their own."""
    network = ipaddress.ip_network(subnet, strict=False)
    a, b = network.network_address.packed[:2]
    lies = mode == "liar" and any(network.subnet_of(ipaddress.ip_network(net))
                                  for net in LIAR_NETS)
    if lies and b not in LIAR_KEPT:
        return f"198.19.{a}.{b}"
    return f"198.18.{a}.0"


def _rr(owner: bytes, rtype: int, rdata: bytes, rdlength: int | None = None) -> bytes:
    """One record in wire form from an owner already in wire form; rdlength may lie."""
    length = len(rdata) if rdlength is None else rdlength
    return owner + struct.pack("!HHIH", rtype, dnswire.CLASS_IN, 60, length) + rdata


def _hostile_reply(kind: str, query: dnswire.Message) -> bytes:
    """The reply of one HOSTILE_KINDS kind to query: its ID and question, then the fault."""
    question = query.questions[0]
    qname = dnswire.encode_name(question.name)
    qwire = qname + struct.pack("!HH", question.qtype, question.qclass)
    decoy = (DECOY_AAAA if question.qtype == dnswire.TYPE_AAAA else DECOY_A)
    decoy_rr = dnswire.record_wire(dnswire.address_record(question.name, decoy))
    flags = dnswire.FLAG_QR | dnswire.FLAG_RA | (query.flags & dnswire.FLAG_RD)
    here = dnswire.HEADER.size + len(qwire) + len(decoy_rr)  # offset after the decoy record

    def message(body: bytes, answers: int, arcount: int = 0) -> bytes:
        header = dnswire.HEADER.pack(query.id, flags, 1, answers, 0, arcount)
        return header + qwire + decoy_rr + body

    if kind == "pointer-loop":
        # A label, then a pointer back to that label: the name never ends.
        return message(_rr(b"\x01a" + struct.pack("!H", 0xC000 | here), 1, bytes(4)), 2)
    if kind == "pointer-forward":
        return message(_rr(struct.pack("!H", 0xC000 | (here + 20)), 1, bytes(4)), 2)
    if kind == "pointer-outside":
        return message(_rr(struct.pack("!H", 0xFFFF), 1, bytes(4)), 2)
    if kind == "pointer-chain":
        # Opaque data holding a root label and 150 pointers, each to the one before it; the
        # next owner starts at the last of them.
        start = here + 11  # after the owner (the root) and the fixed part of the record
        chain = b"\x00" + b"".join(struct.pack("!H", 0xC000 | (start + max(0, 2 * i - 1)))
                                    for i in range(150))
        last = start + len(chain) - 2
        return message(_rr(b"\x00", 65280, chain) + _rr(struct.pack("!H", 0xC000 | last), 1,
                                                        bytes(4)), 3)
    if kind == "label-type":
        return message(_rr(b"\x41a\x00", 1, bytes(4)), 2)
    if kind == "name-too-long":
        labels = b"".join(b"\x3f" + b"x" * 63 for _ in range(5))
        return message(_rr(labels + b"\x00", 1, bytes(4)), 2)
    if kind == "rdlength-past-end":
        return message(_rr(b"\x00", 1, bytes(4), rdlength=200), 2)
    if kind == "counts-over-promise":
        return message(decoy_rr, 3)
    if kind == "option-past-record":
        option = struct.pack("!HH", 10, 40) + bytes(8)
        return message(_rr(b"\x00", dnswire.TYPE_OPT, option), 1, arcount=1)
    if kind == "svcb-keys-disordered":
        ech = b"\x00\x03\x01\x02\x03"
        params = struct.pack("!HH", 5, len(ech)) + ech + struct.pack("!HH", 1, 3) + b"\x02h2"
        https = _rr(qname, dnswire.TYPE_HTTPS, struct.pack("!H", 1) + b"\x00" + params)
        return message(https, 2)
    if kind == "cut-mid-record":
        # The second record ends inside its TTL.
        return message(decoy_rr[: len(qname) + 5], 2)
    if kind == "short-header":
        return struct.pack("!H", query.id) + b"\x81\x80\x00"
    if kind == "a-too-long":
        return message(_rr(b"\x00", 1, bytes(5)), 2)
    raise ValueError(f"unknown hostile kind {kind!r}")


HOSTILE_NAMES = ("pointer-loop", "pointer-forward", "pointer-outside", "pointer-chain",
                 "label-type", "name-too-long", "rdlength-past-end", "counts-over-promise",
                 "option-past-record", "svcb-keys-disordered", "cut-mid-record", "short-header",
                 "a-too-long")


class Behaviour:
    """What the server answers; shared by the UDP and TCP handlers."""

    def __init__(self, mode: str, a: list[str], aaaa: list[str], raw: bytes, raw_patch_id: bool,
                 record_path: str | None, ecs: str = "echoed"):
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}")
        if ecs not in ECS_KINDS:
            raise ValueError(f"unknown ecs kind {ecs!r}")
        self.mode = mode
        self.ecs = ecs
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
                "udpsize": message.opt().rclass if message.opt() is not None else None,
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

    def _hostile(self, query: dnswire.Message) -> bytes:
        if not query.questions:
            return self._reply(query)
        subnet = query.ecs()
        kind = hostile_kind(subnet)
        if kind is not None:
            return _hostile_reply(kind, query)
        return self._reply(query, addresses=[good_address(subnet, query.questions[0].qtype)])

    def _decoys(self, query: dnswire.Message) -> list[str]:
        qtype = query.questions[0].qtype if query.questions else 0
        return [DECOY_AAAA] if qtype == dnswire.TYPE_AAAA else [DECOY_A]

    def _echo(self, query: dnswire.Message, wire: bytes) -> bytes:
        """The query's question octets as received, then A records pointing back at them."""
        if len(query.questions) != 1:
            return self._reply(query)
        _, end = dnswire.decode_name(wire, dnswire.HEADER.size)
        question = wire[dnswire.HEADER.size : end + 4]
        qtype = query.questions[0].qtype
        addresses = self.a if qtype == dnswire.TYPE_A else []
        answers = b"".join(
            struct.pack("!HHHIH", 0xC000 | dnswire.HEADER.size, dnswire.TYPE_A, dnswire.CLASS_IN,
                        60, 4) + ipaddress.ip_address(a).packed for a in addresses)
        flags = dnswire.FLAG_QR | dnswire.FLAG_RA | (query.flags & dnswire.FLAG_RD)
        header = dnswire.HEADER.pack(query.id, flags, 1, len(addresses), 0, 0)
        return header + question + answers

    def _subnet(self, query: dnswire.Message) -> bytes:
        subnet = query.ecs()
        if not query.questions or _grid_cell(subnet) is None:
            return self._reply(query, addresses=[])
        return self._reply(query, addresses=[good_address(subnet, query.questions[0].qtype)])

    def _scoped(self, query: dnswire.Message) -> bytes:
        """Modes liar and honest: scoped_answer() with the option echoed, scope CLAIMED_SCOPE."""
        subnet = query.ecs()
        if not query.questions or subnet is None or ":" in subnet:
            return self._reply(query, addresses=[])
        question = query.questions[0]
        addresses = [scoped_answer(self.mode, subnet)] if question.qtype == dnswire.TYPE_A else []
        flags = dnswire.FLAG_QR | dnswire.FLAG_RA | (query.flags & dnswire.FLAG_RD)
        return dnswire.build_message(
            query.id, flags, [question], [dnswire.address_record(question.name, x)
                                          for x in addresses],
            additional_wire=dnswire.opt_record(dnswire.ecs_option(subnet, CLAIMED_SCOPE)),
            additional_count=1)

    def _ecs_reply(self, query: dnswire.Message) -> bytes:
        """Mode ecs: the answer with the client-subnet option --ecs asks for."""
        subnet = query.ecs()
        if not query.questions or subnet is None:
            return self._reply(query)
        question = query.questions[0]
        network = ipaddress.ip_network(subnet, strict=False)
        option = {
            "address": lambda: dnswire.ecs_option(f"1.2.0.0/{network.prefixlen}", ECS_SCOPE),
            "family": lambda: dnswire.ecs_option(f"2001:db8::/{network.prefixlen}", ECS_SCOPE),
            "source": lambda: dnswire.ecs_option(f"{network.network_address}/24", ECS_SCOPE),
            "scope": lambda: dnswire.ecs_option(subnet, 33),
            "none": lambda: None,
        }.get(self.ecs, lambda: dnswire.ecs_option(subnet, ECS_SCOPE))()
        answers = [dnswire.address_record(question.name, x) for x in self.a]
        if self.ecs == "foreign":
            answers.append(dnswire.address_record(FOREIGN_NAME, DECOY_A))
        if self.ecs == "cname":
            owners = [question.name, *CHAIN_NAMES]
            answers = [dnswire.cname_record(owners[i], owners[i + 1]) for i in range(2)]
            answers += [dnswire.address_record(CHAIN_NAMES[-1], x) for x in self.a]
            answers.append(dnswire.address_record(FOREIGN_NAME, DECOY_A))
        flags = dnswire.FLAG_QR | dnswire.FLAG_RA | (query.flags & dnswire.FLAG_RD)
        if self.ecs == "servfail":
            flags |= 2
            answers = []
        additional = b"" if option is None else dnswire.opt_record(option)
        return dnswire.build_message(query.id, flags, [question], answers,
                                     additional_wire=additional,
                                     additional_count=0 if option is None else 1)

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
        if self.mode == "hostile":
            return [self._hostile(query)]
        if self.mode == "echo":
            return [self._echo(query, wire)]
        if self.mode == "subnet":
            return [self._subnet(query)]
        if self.mode == "ecs":
            return [self._ecs_reply(query)]
        if self.mode in ("liar", "honest"):
            return [self._scoped(query)]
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


class FakeResolverProcess(labproc.ServerProcess):
    """The fake resolver run as a child process: started, read back and stopped by its pid.
    received() gives the module's record lines, one per received message."""

    script = os.path.abspath(__file__)
    what = "fake resolver"
    record_prefix = "tamsevo-fake-"

    def __init__(self, mode: str = "answer", host: str = "127.0.0.1", port: int = 0,
                 a: list[str] = (), aaaa: list[str] = (), raw: bytes = b"",
                 raw_patch_id: bool = False, ecs: str = "echoed"):
        self.mode = mode
        args = ["--mode", mode, "--host", host, "--port", str(port), "--ecs", ecs]
        args += [x for addr in a for x in ("--a", addr)]
        args += [x for addr in aaaa for x in ("--aaaa", addr)]
        if raw:
            args += ["--raw-hex", raw.hex()]
        if raw_patch_id:
            args.append("--raw-patch-id")
        super().__init__(args, host, port)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="scripted DNS resolver on loopback")
    parser.add_argument("--mode", choices=MODES, default="answer")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--a", action="append", default=[], help="A address to answer with")
    parser.add_argument("--aaaa", action="append", default=[], help="AAAA address to answer with")
    parser.add_argument("--raw-hex", default="", help="reply bytes for mode raw, in hex")
    parser.add_argument("--raw-patch-id", action="store_true")
    parser.add_argument("--ecs", choices=ECS_KINDS, default="echoed",
                        help="mode ecs: the option or answer the replies carry")
    parser.add_argument("--record", help="file to append one JSON line per received message to")
    args = parser.parse_args(argv)
    if not ipaddress.ip_address(args.host).is_loopback:
        parser.error("only loopback addresses are served")
    behaviour = Behaviour(args.mode, args.a, args.aaaa, bytes.fromhex(args.raw_hex),
                          args.raw_patch_id, args.record, args.ecs)

    def ready(port: int) -> None:
        print(f"ready {args.host} {port}", flush=True)

    serve(args.host, args.port, behaviour, ready)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
