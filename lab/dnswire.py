"""DNS wire format for the lab tools: just enough to build queries and replies and read them back.

Stdlib only. Used by the Knot lab (readiness probe), the fake resolver (parsing what the client
sends, building what it answers) and the benchmark. Malformed input raises ValueError.
"""

from __future__ import annotations

import dataclasses
import ipaddress
import secrets
import struct

TYPE_A = 1
TYPE_NS = 2
TYPE_CNAME = 5
TYPE_SOA = 6
TYPE_AAAA = 28
TYPE_OPT = 41
TYPE_HTTPS = 65
CLASS_IN = 1
OPTION_ECS = 8

FLAG_QR = 0x8000
FLAG_AA = 0x0400
FLAG_TC = 0x0200
FLAG_RD = 0x0100
FLAG_RA = 0x0080

HEADER = struct.Struct("!HHHHHH")
MAX_POINTER_HOPS = 64


@dataclasses.dataclass
class Question:
    name: str
    qtype: int
    qclass: int = CLASS_IN


@dataclasses.dataclass
class Record:
    name: str
    rtype: int
    rclass: int
    ttl: int
    rdata: bytes


@dataclasses.dataclass
class Message:
    id: int
    flags: int
    questions: list[Question]
    answers: list[Record]
    authority: list[Record]
    additional: list[Record]

    @property
    def qr(self) -> bool:
        return bool(self.flags & FLAG_QR)

    @property
    def tc(self) -> bool:
        return bool(self.flags & FLAG_TC)

    @property
    def rd(self) -> bool:
        return bool(self.flags & FLAG_RD)

    @property
    def rcode(self) -> int:
        return self.flags & 0x000F

    def opt(self) -> Record | None:
        """The OPT pseudo-record of the additional section, if any."""
        for record in self.additional:
            if record.rtype == TYPE_OPT:
                return record
        return None

    def ecs(self) -> str | None:
        """The client-subnet option as "address/source-prefix", or None when absent."""
        opt = self.opt()
        if opt is None:
            return None
        for code, data in parse_options(opt.rdata):
            if code == OPTION_ECS:
                return parse_ecs(data)
        return None

    def ecs_scope(self) -> int | None:
        """The client-subnet option's scope prefix length, or None when there is no option."""
        opt = self.opt()
        if opt is None:
            return None
        for code, data in parse_options(opt.rdata):
            if code == OPTION_ECS and len(data) >= 4:
                return data[3]
        return None

    def addresses(self) -> list[str]:
        """The A and AAAA records of the answer section as address texts, in order."""
        out = []
        for record in self.answers:
            if record.rtype == TYPE_A and len(record.rdata) == 4:
                out.append(str(ipaddress.IPv4Address(record.rdata)))
            elif record.rtype == TYPE_AAAA and len(record.rdata) == 16:
                out.append(str(ipaddress.IPv6Address(record.rdata)))
        return out


def encode_name(name: str) -> bytes:
    """A domain name in uncompressed wire form; "." and "" are the root."""
    out = bytearray()
    for label in name.rstrip(".").split("."):
        if not label:
            continue
        raw = label.encode("ascii")
        if len(raw) > 63:
            raise ValueError(f"label too long: {label!r}")
        out.append(len(raw))
        out += raw
    out.append(0)
    return bytes(out)


def decode_name(wire: bytes, offset: int) -> tuple[str, int]:
    """Reads a possibly compressed name at offset; gives the name (with a trailing dot) and the
    offset just after it in the original stream."""
    labels = []
    end = None
    hops = 0
    while True:
        if offset >= len(wire):
            raise ValueError("name runs past the message")
        length = wire[offset]
        if length & 0xC0 == 0xC0:
            if offset + 1 >= len(wire):
                raise ValueError("truncated compression pointer")
            hops += 1
            if hops > MAX_POINTER_HOPS:
                raise ValueError("compression loop")
            if end is None:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | wire[offset + 1]
            continue
        if length & 0xC0:
            raise ValueError("unsupported label type")
        offset += 1
        if length == 0:
            break
        if offset + length > len(wire):
            raise ValueError("label runs past the message")
        labels.append(wire[offset : offset + length].decode("ascii", errors="replace"))
        offset += length
    return (".".join(labels) + ".") if labels else ".", end if end is not None else offset


def _read_record(wire: bytes, offset: int) -> tuple[Record, int]:
    name, offset = decode_name(wire, offset)
    if offset + 10 > len(wire):
        raise ValueError("truncated record header")
    rtype, rclass, ttl, rdlength = struct.unpack_from("!HHIH", wire, offset)
    offset += 10
    if offset + rdlength > len(wire):
        raise ValueError("record data runs past the message")
    return Record(name, rtype, rclass, ttl, wire[offset : offset + rdlength]), offset + rdlength


def parse_message(wire: bytes) -> Message:
    """Parses a whole DNS message."""
    if len(wire) < HEADER.size:
        raise ValueError("message shorter than its header")
    msg_id, flags, qd, an, ns, ar = HEADER.unpack_from(wire, 0)
    offset = HEADER.size
    questions = []
    for _ in range(qd):
        name, offset = decode_name(wire, offset)
        if offset + 4 > len(wire):
            raise ValueError("truncated question")
        qtype, qclass = struct.unpack_from("!HH", wire, offset)
        offset += 4
        questions.append(Question(name, qtype, qclass))
    sections = []
    for count in (an, ns, ar):
        records = []
        for _ in range(count):
            record, offset = _read_record(wire, offset)
            records.append(record)
        sections.append(records)
    return Message(msg_id, flags, questions, *sections)


def parse_options(rdata: bytes) -> list[tuple[int, bytes]]:
    """The EDNS options of an OPT record's data, as (code, data) pairs."""
    options = []
    offset = 0
    while offset + 4 <= len(rdata):
        code, length = struct.unpack_from("!HH", rdata, offset)
        offset += 4
        if offset + length > len(rdata):
            raise ValueError("EDNS option runs past the OPT record")
        options.append((code, rdata[offset : offset + length]))
        offset += length
    if offset != len(rdata):
        raise ValueError("trailing bytes in the OPT record")
    return options


def parse_ecs(data: bytes) -> str:
    """A client-subnet option's data as "address/source-prefix"."""
    if len(data) < 4:
        raise ValueError("client-subnet option too short")
    family, source, _scope = struct.unpack_from("!HBB", data, 0)
    raw = data[4:]
    if family == 1:
        return f"{ipaddress.IPv4Address(raw.ljust(4, bytes(1))[:4])}/{source}"
    if family == 2:
        return f"{ipaddress.IPv6Address(raw.ljust(16, bytes(1))[:16])}/{source}"
    return f"family{family}:{raw.hex()}/{source}"


def ecs_option(subnet: str, scope: int = 0) -> bytes:
    """The client-subnet option (code, length, data) for an "address/prefix" text."""
    network = ipaddress.ip_network(subnet, strict=False)
    family = 1 if network.version == 4 else 2
    prefix = network.prefixlen
    raw = network.network_address.packed[: (prefix + 7) // 8]
    data = struct.pack("!HBB", family, prefix, scope) + raw
    return struct.pack("!HH", OPTION_ECS, len(data)) + data


def opt_record(options: bytes = b"", payload: int = 1232) -> bytes:
    """An OPT pseudo-record in wire form with the given encoded options."""
    return encode_name(".") + struct.pack("!HHIH", TYPE_OPT, payload, 0, len(options)) + options


def record_wire(record: Record) -> bytes:
    return (
        encode_name(record.name)
        + struct.pack("!HHIH", record.rtype, record.rclass, record.ttl, len(record.rdata))
        + record.rdata
    )


def build_message(
    msg_id: int,
    flags: int,
    questions: list[Question],
    answers: list[Record] = (),
    authority: list[Record] = (),
    additional_wire: bytes = b"",
    additional_count: int = 0,
) -> bytes:
    """A message in wire form; additional_wire holds already encoded additional records."""
    out = bytearray(
        HEADER.pack(msg_id, flags, len(questions), len(answers), len(authority), additional_count)
    )
    for question in questions:
        out += encode_name(question.name) + struct.pack("!HH", question.qtype, question.qclass)
    for record in list(answers) + list(authority):
        out += record_wire(record)
    out += additional_wire
    return bytes(out)


def make_query(
    name: str, qtype: int, msg_id: int | None = None, subnet: str | None = None, rd: bool = True
) -> bytes:
    """A query; with subnet it carries an OPT record with that client-subnet option."""
    if msg_id is None:
        msg_id = secrets.randbelow(0x10000)
    additional = b""
    count = 0
    if subnet is not None:
        additional = opt_record(ecs_option(subnet))
        count = 1
    return build_message(
        msg_id, FLAG_RD if rd else 0, [Question(name, qtype)], additional_wire=additional,
        additional_count=count,
    )


def address_record(name: str, address: str, ttl: int = 60) -> Record:
    """An A or AAAA record, by the address's family."""
    ip = ipaddress.ip_address(address)
    return Record(name, TYPE_A if ip.version == 4 else TYPE_AAAA, CLASS_IN, ttl, ip.packed)


def cname_record(name: str, target: str, ttl: int = 60) -> Record:
    return Record(name, TYPE_CNAME, CLASS_IN, ttl, encode_name(target))
