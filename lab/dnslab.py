"""The local DNS lab: a Knot DNS authoritative server for example.test. on loopback.

Knot answers with EDNS Client Subnet support and its geoip module in subnet mode, so every /16
of the sweep grid (a.b.0.0/16, a and b in 0, 10, ..., 250) gets its own answer for
www.example.test, drawn from small address pools by a formula of a and b. The same module
exposes that data (grid_a, grid_aaaa, expected_answers, expected_report, the HTTPS records) so
tests and benchmarks compute the expected report from the very source the server is fed from.
For the map program: map.example.test answers whole networks wider than the subnets asked
(map_expected); refine.example.test answers finer networks inside a few grid cells, with scopes
longer than a /16 query's source prefix (refine_expected, refined_subnets); a second Knot
started with variant=True answers www differently in VARIANT_CELLS (www_expected,
differing_subnets); and any name under many.example.test has one fixed answer (many_domains).

Stdlib only. Library use:

    with KnotLab(port=5300) as lab:      # writes config, zone, geo file; starts knotd; waits
        ... lab.port, lab.pid ...

Command line (for shell scripts):

    python3 lab/dnslab.py start --port 5300 [--dir DIR]   # prints the knotd pid when it answers
    python3 lab/dnslab.py stop --pid PID [--dir DIR]
"""

from __future__ import annotations

import argparse
import base64
import errno
import hashlib
import ipaddress
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dnswire  # noqa: E402

ZONE = "example.test"
WWW = "www.example.test"
ALIAS = "alias.example.test"
EDGE = "edge.example.test"

GRID_OCTETS = list(range(0, 256, 10))
# The sweep's order: first octet slowest.
GRID = [(a, b) for a in GRID_OCTETS for b in GRID_OCTETS]
_GRID_CELLS = frozenset(GRID)

# Address pools for www. The texts are written into the geo file as they stand; some are not in
# canonical form on purpose (upper case, uncompressed zeros, IPv4-mapped) so that a client's
# address formatting shows. 192.0.2.9/192.0.2.10 sort differently as text and as numbers.
A_POOL = ["192.0.2.9", "192.0.2.10", "198.51.100.5", "198.51.100.50", "203.0.113.100",
          "203.0.113.200"]
AAAA_POOL = ["2001:db8::9", "2001:db8::10", "2001:DB8:0:0:1:0:0:1", "2001:db8:0:1:1:1:1:1",
             "2001:db8:aaaa::", "::ffff:198.51.100.77"]

# The zone's own answers for www: what a query from outside every geo entry (or without a
# client-subnet option) gets, with scope 0. No grid subnet ever sees them.
DEFAULT_A = "192.0.2.1"
DEFAULT_AAAA = "2001:db8::1"

# alias is a CNAME to edge, which has two fixed addresses of each family.
EDGE_A = ["192.0.2.80", "192.0.2.81"]
EDGE_AAAA = ["2001:db8::80", "2001:db8::81"]

ZONE_TTL = 300
GEO_TTL = 60

# map answers by whole networks for the map program's tests: four IPv4 /8s and one IPv6 /42
# get their own address (scope 8 or 42, wider than the /16 or /44 asked), every other client
# network the zone's own (scope 0). (network, A, AAAA) in the geo file's order.
MAP = "map.example.test"
MAP_NETS = [
    ("10.0.0.0/8", "198.51.100.10", "2001:db8:a::10"),
    ("20.0.0.0/8", "198.51.100.20", "2001:db8:a::20"),
    ("30.0.0.0/8", "198.51.100.30", "2001:db8:a::30"),
    ("40.0.0.0/8", "198.51.100.40", "2001:db8:a::40"),
    ("2001:db8::/42", "198.51.100.60", "2001:db8:a::60"),
]
MAP_DEFAULT_A = "192.0.2.100"
MAP_DEFAULT_AAAA = "2001:db8::100"

# refine answers finer than the default grid in a few of its cells, for the map program's
# refinement: every grid cell a.b.0.0/16 has an entry of its own (scope 16, refine_cell_a),
# and REFINE_FINE adds longer networks inside five cells. Knot picks the longest entry that holds
# the query's address and answers with its length as the scope, so a /16 query of such a cell
# gets the scope of the fine entry at the cell's first address (24, 20, 26 or 30), longer than
# the source prefix asked. A only; AAAA queries get the zone's own answer.
REFINE = "refine.example.test"
REFINE_DEFAULT_A = "192.0.2.200"
REFINE_FINE = [
    # Scope 24 at 10.20.0.0/16: three /24s of their own, the rest of the cell its /16 answer.
    ("10.20.0.0/24", "198.19.20.1"),
    ("10.20.7.0/24", "198.19.20.7"),
    ("10.20.255.0/24", "198.19.20.255"),
    # Scope 24 at 120.40.0.0/16.
    ("120.40.0.0/24", "198.19.40.1"),
    ("120.40.128.0/24", "198.19.40.128"),
    # Two levels at 200.30.0.0/16: the /16 query gets scope 20; of its /20s, 200.30.16.0/20
    # gets scope 24 from the /24s inside it.
    ("200.30.0.0/20", "198.19.30.1"),
    ("200.30.16.0/24", "198.19.30.16"),
    ("200.30.17.0/24", "198.19.30.17"),
    # Scope 26 at 50.50.0.0/16, beyond a refinement that stops at /24.
    ("50.50.0.0/26", "198.19.50.1"),
    # Scope 30 at 60.70.0.0/16: refined to /32, the cell has more /30s than one split may make.
    ("60.70.0.0/30", "198.19.70.1"),
]
# The grid cells (a, b) in which a /16 query gets a scope longer than 16.
REFINE_CELLS = [(10, 20), (50, 50), (60, 70), (120, 40), (200, 30)]
# The most networks one split of a cell makes: a cell of length L splits into networks of at
# most L + 12 bits, whatever the scope.
REFINE_MOST_CHILDREN = 4096

# A second Knot (KnotLab(variant=True)) answers www differently in these grid cells and like
# the first everywhere else: the cells in which two resolvers of the lab disagree.
VARIANT_CELLS = frozenset((a, b) for a, b in GRID if (a // 10 + 3 * (b // 10)) % 7 == 0)
VARIANT_A = "198.51.100.99"
VARIANT_AAAA = "2001:db8:99::99"

# Any name under many.example.test has the same fixed answer (a wildcard, scope 0): as many
# domains as a run needs.
MANY_PARENT = "many.example.test"
MANY_A = "192.0.2.150"
MANY_AAAA = "2001:db8::150"

# A second zone with one record of every kind Knot serves, for the record-kind probe
# (tests/e2e/test_kinds.py). Each record is written as TYPEnnn with its data in Knot's text form,
# or in the generic form of RFC 3597 where Knot has no text form for the kind; each owner holds
# one record (the IPSECKEY and HTTPS variants have owners of their own).
KINDS_ZONE = "kinds.test"
_HASH = "e2d3c916f6deeac73294e8268fb5885044a833fc5459588f4a9184cfc41a5766"
_RSA_KEY = "AwEAAQ=="
_IPSEC_KEY = "AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ=="
_HIP_KEY = ("AwEAAbdxyhNuSutc5EMzxTs9LBPCIkOFH8cIvM4p9+LrV4e19WzK00+CI6zBCQTdtWsuxKbW"
            "Iy87UOoJTwkUs7lBu+Upr1gsNrut79ryra+bSRGQb1slImA8YVJyuIDsj7kwzG7jnERNqnWx"
            "Z48AWkskmdHaVDP4BcelrTI3rMXdXF5D")
_ZONEMD_DIGEST = ("FEBE3D4CE2EC2FFA4BA99D46CD69D6D29711E55217057BEE7EB1A7B641A47BA7"
                  "FED2DD5B97AE499FAFA4F22C6BD647DE")


def _generic(*parts: bytes | str) -> str:
    """Record data in the generic form of RFC 3597 from octets and hex texts."""
    data = b"".join(p if isinstance(p, bytes) else bytes.fromhex(p) for p in parts)
    return f"\\# {len(data)} {data.hex()}" if data else "\\# 0"


def _string(text: str) -> bytes:
    """One character-string in wire form."""
    raw = text.encode("ascii")
    return bytes([len(raw)]) + raw


def _name(name: str) -> bytes:
    return dnswire.encode_name(name)


# (owner relative to the zone, TYPE, record data in the zone file's form). NSEC3 is missing:
# Knot keeps NSEC3 records apart from the zone's names and answers no query for them.
KIND_RECORDS = [
    ("a", 1, "192.0.2.1"),
    ("md", 3, _generic(_name("mail"))),
    ("mf", 4, _generic(_name("mail"))),
    ("cname", 5, "target"),
    ("mb", 7, _generic(_name("mail"))),
    ("mg", 8, _generic(_name("mail"))),
    ("mr", 9, _generic(_name("mail"))),
    ("null", 10, _generic("00017f80")),
    ("ptr", 12, "target"),
    ("hinfo", 13, r'"PC \"x\"" "Linux"'),
    ("minfo", 14, "rmail email"),
    ("mx", 15, "10 mail"),
    ("txt", 16, r'"plain" "a \"quoted\" <word> & more" "tab\009and\195\169" ""'),
    ("rp", 17, "mbox txt"),
    ("afsdb", 18, "1 afs"),
    ("x25", 19, _generic(_string("311061700956"))),
    ("isdn", 20, _generic(_string("150862028003217"), _string("004"))),
    ("rt", 21, "10 relay"),
    ("nsap-ptr", 23, _generic(_name("target"))),
    ("sig", 24, _generic("0001 08 03 0000012c 70dbd880 5e0be100 3039", _name("kinds.test"),
                         "01020304")),
    ("key", 25, f"256 3 8 {_RSA_KEY}"),
    ("px", 26, _generic("000a", _name("map822"), _name("mapx400"))),
    ("gpos", 27, _generic(_string("-32.6882"), _string("116.8652"), _string("10.0"))),
    ("aaaa", 28, "2001:db8::1"),
    ("mapped", 28, "::ffff:192.0.2.1"),
    ("loc", 29, "52 22 23.000 N 4 53 32.000 E -2.00m 1m 10000m 10m"),
    # NXT data in the windowed bitmap form of NSEC, which is how the client reads it.
    ("nxt", 30, _generic(_name("a"), "0002 6001")),
    ("eid", 31, _generic("0102abcd")),
    ("nimloc", 32, _generic("32041f")),
    ("srv", 33, "1 2 443 target"),
    ("naptr", 35, r'100 10 "S" "SIP+D2U" "!^.*$!sip:info@example.test!" _sip._udp'),
    ("kx", 36, "10 kx"),
    ("cert", 37, "1 12345 8 AQIDBA=="),
    ("dname", 39, "target"),
    ("apl", 42, "1:192.0.2.0/24 !2:2001:db8::/32"),
    ("ds", 43, f"12345 8 2 {_HASH}"),
    ("sshfp", 44, f"4 2 {_HASH}"),
    ("ipseckey", 45, f"10 1 2 192.0.2.38 {_IPSEC_KEY}"),
    ("ipseckey-v6", 45, f"10 2 2 2001:db8::38 {_IPSEC_KEY}"),
    ("ipseckey-host", 45, f"10 3 2 gateway.kinds.test. {_IPSEC_KEY}"),
    ("ipseckey-none", 45, f"10 0 2 . {_IPSEC_KEY}"),
    ("rrsig", 46, "A 8 3 300 20300101000000 20200101000000 12345 kinds.test. AQIDBA=="),
    ("nsec", 47, "a.kinds.test. A NS SOA MX RRSIG NSEC DNSKEY TYPE1234"),
    ("dnskey", 48, f"257 3 8 {_RSA_KEY}"),
    ("dhcid", 49, "AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA="),
    ("nsec3param", 51, "1 0 10 aabbccdd"),
    ("tlsa", 52, f"3 1 1 {_HASH}"),
    ("smimea", 53, f"3 1 1 {_HASH}"),
    ("unknown", 54, _generic("0a0bff")),
    ("hip", 55, _generic("10 02 0084 200100107b1a74df365639cc39f1d578",
                         base64.b64decode(_HIP_KEY), _name("rvs1.kinds.test"),
                         _name("rvs2.kinds.test"))),
    ("ninfo", 56, _generic(_string("info"), _string("more"))),
    ("rkey", 57, _generic("0000 03 08 03010001")),
    ("talink", 58, _generic(_name("prev"), _name("next"))),
    ("cds", 59, f"12345 8 2 {_HASH}"),
    ("cdnskey", 60, f"257 3 8 {_RSA_KEY}"),
    ("openpgpkey", 61, "AQIDBA=="),
    ("csync", 62, "66 3 A NS AAAA"),
    ("zonemd", 63, f"2018031500 1 1 {_ZONEMD_DIGEST}"),
    ("svcb", 64, "1 target mandatory=alpn,port alpn=h2,h3 port=8443 "
                 "ipv4hint=192.0.2.1,192.0.2.2 ipv6hint=2001:db8::1 key65000=abc"),
    ("https", 65, "1 . alpn=h3 no-default-alpn ech=AQID"),
    ("https-alias", 65, "0 target"),
    ("spf", 99, '"v=spf1 -all"'),
    ("uinfo", 100, _generic(_string("user info"))),
    ("uid", 101, _generic("000003e8")),
    ("gid", 102, _generic("00000064")),
    ("nid", 104, "10 0014:4fff:ff20:ee64"),
    ("l32", 105, "10 10.1.2.0"),
    ("l64", 106, "10 2001:0db8:1140:1000"),
    ("lp", 107, "10 l64-subnet"),
    ("eui48", 108, "00-00-5e-00-53-2a"),
    ("eui64", 109, "00-00-5e-ef-10-00-00-2a"),
    ("uri", 256, '10 1 "https://www.example.test/<a>&b"'),
    ("caa", 257, '0 issue "ca.example.test; <x>&y"'),
    ("caa-bytes", 257, r'128 tag "caf\195\169 \195 end"'),
    ("avc", 258, _generic(_string("app:1.0"))),
    ("amtrelay", 260, _generic("0a 02 20010db8000000000000000000000001")),
    ("private", 65280, _generic()),
    ("ta", 32768, _generic("3039 08 02", _HASH)),
    ("dlv", 32769, _generic("3039 08 02 abcdef01")),
    ("escapes", 5, r"sp\032ace.do\.t.\195.kinds.test."),
]


def _ech_config_list() -> bytes:
    """A well-formed ECHConfigList (one draft-13 ECHConfig, X25519, HKDF-SHA256/AES-128-GCM)."""
    public_key = hashlib.sha256(b"tamsevo lab ech key").digest()
    public_name = b"public.example.test"
    contents = (
        bytes([7])  # config_id
        + struct.pack("!H", 0x0020)  # DHKEM(X25519, HKDF-SHA256)
        + struct.pack("!H", len(public_key)) + public_key
        + struct.pack("!H", 4) + struct.pack("!HH", 0x0001, 0x0001)
        + bytes([0])  # maximum_name_length
        + bytes([len(public_name)]) + public_name
        + struct.pack("!H", 0)  # no extensions
    )
    config = struct.pack("!HH", 0xFE0D, len(contents)) + contents
    return struct.pack("!H", len(config)) + config


ECH_CONFIG_LIST = _ech_config_list()
ECH_BASE64 = base64.b64encode(ECH_CONFIG_LIST).decode("ascii")


class HttpsRecord:
    """An HTTPS record of the zone in service mode (priority, target ".", alpn, optional ech)."""

    def __init__(self, owner: str, priority: int, alpn: list[str], ech: bytes | None):
        self.owner = owner
        self.priority = priority
        self.target = "."
        self.alpn = alpn
        self.ech = ech
        self.ttl = ZONE_TTL

    def presentation(self) -> str:
        text = f"{self.priority} {self.target} alpn={','.join(self.alpn)}"
        if self.ech is not None:
            text += f" ech={base64.b64encode(self.ech).decode('ascii')}"
        return text

    def rdata(self) -> bytes:
        """The record's data in wire form (SvcParams in ascending key order)."""
        alpn = b"".join(bytes([len(p)]) + p.encode("ascii") for p in self.alpn)
        out = struct.pack("!H", self.priority) + dnswire.encode_name(self.target)
        out += struct.pack("!HH", 1, len(alpn)) + alpn
        if self.ech is not None:
            out += struct.pack("!HH", 5, len(self.ech)) + self.ech
        return out


HTTPS_RECORDS = {
    WWW: HttpsRecord(WWW, 1, ["h2", "h3"], ECH_CONFIG_LIST),
    EDGE: HttpsRecord(EDGE, 1, ["h2"], None),
}


def subnet_text(a: int, b: int) -> str:
    """The client subnet of grid cell (a, b), as the sweep writes it."""
    return f"{a}.{b}.0.0/16"


def grid_a(a: int, b: int) -> str:
    """The geo file's A value for www in subnet a.b.0.0/16."""
    return A_POOL[(a // 10 + 2 * (b // 10)) % len(A_POOL)]


def grid_aaaa(a: int, b: int) -> str:
    """The geo file's AAAA value for www in subnet a.b.0.0/16."""
    return AAAA_POOL[(2 * (a // 10) + b // 10) % len(AAAA_POOL)]


def address_text(address: str) -> str:
    """An address in the form the client lists it: dotted decimal for IPv4 and IPv4-mapped
    IPv6, RFC 5952 for every other IPv6 address."""
    ip = ipaddress.ip_address(address)
    if ip.version == 6 and ip.ipv4_mapped is not None:
        return str(ip.ipv4_mapped)
    return str(ip)


def expected_answers(name: str, version: int, a: int, b: int) -> list[str]:
    """The address texts of the answer section for `name` asked from subnet a.b.0.0/16, in reply
    order, with "" for each record that is not an address of the asked family (a CNAME).
    version 6 asks AAAA; any other version asks A."""
    ipv6 = version == 6
    if name == WWW:
        return [address_text(grid_aaaa(a, b) if ipv6 else grid_a(a, b))]
    if name == ALIAS:
        return [""] + [address_text(x) for x in (EDGE_AAAA if ipv6 else EDGE_A)]
    if name == EDGE:
        return [address_text(x) for x in (EDGE_AAAA if ipv6 else EDGE_A)]
    raise KeyError(name)


def expected_report(name: str, version: int) -> list[str]:
    """The distinct address texts a full sweep of `name` collects, sorted byte-wise."""
    if version not in (4, 6):
        return []
    texts = {t for a, b in GRID for t in expected_answers(name, version, a, b)}
    return sorted(texts, key=lambda t: t.encode())


def map_expected(subnet: str, version: int = 4) -> tuple[list[str], int, int]:
    """What map answers a client in subnet ("10.20.0.0/16"): the address texts, the scope and
    the TTL. version 6 asks AAAA; any other asks A."""
    network = ipaddress.ip_network(subnet)
    for net, a, aaaa in MAP_NETS:
        cover = ipaddress.ip_network(net)
        if network.version == cover.version and network.subnet_of(cover):
            return [address_text(aaaa if version == 6 else a)], cover.prefixlen, GEO_TTL
    return [MAP_DEFAULT_AAAA if version == 6 else MAP_DEFAULT_A], 0, ZONE_TTL


def refine_cell_a(a: int, b: int) -> str:
    """The A answer of refine's entry for the whole grid cell a.b.0.0/16."""
    return f"198.18.{a}.{b}"


def refine_nets() -> list[tuple[str, str]]:
    """refine's geo entries, (network, A): one per grid cell, then the finer ones."""
    return [(subnet_text(a, b), refine_cell_a(a, b)) for a, b in GRID] + REFINE_FINE


_REFINE_BY_LENGTH: dict[int, dict[ipaddress.IPv4Network, str]] = {}


def refine_expected(subnet: str) -> tuple[list[str], int, int]:
    """What refine answers an A query from subnet: the address texts, the scope and the TTL.
    The longest entry that holds the subnet's first address answers, its length the scope;
    outside every entry, the zone's own answer with scope 0."""
    if not _REFINE_BY_LENGTH:
        for net, answer in refine_nets():
            network = ipaddress.ip_network(net)
            _REFINE_BY_LENGTH.setdefault(network.prefixlen, {})[network] = answer
    network = ipaddress.ip_network(subnet)
    if network.version == 4:
        for length in sorted(_REFINE_BY_LENGTH, reverse=True):
            around = ipaddress.ip_network(f"{network.network_address}/{length}", strict=False)
            answer = _REFINE_BY_LENGTH[length].get(around)
            if answer is not None:
                return [answer], length, GEO_TTL
    return [REFINE_DEFAULT_A], 0, ZONE_TTL


def refine_split_length(subnet: str, scope: int, most: int) -> int | None:
    """The length of the networks a refinement up to /most splits subnet into when its reply
    has that scope, or None when it is not split: the scope, at most `most` and at most
    REFINE_MOST_CHILDREN networks."""
    length = ipaddress.ip_network(subnet).prefixlen
    if scope <= length or length >= most:
        return None
    return min(scope, most, length + REFINE_MOST_CHILDREN.bit_length() - 1)


def refined_subnets(subnet: str, most: int) -> list[tuple[str, str]]:
    """The networks a refinement up to /most asks below subnet, as (network, the network split
    to make it), each followed by those below it, in address order."""
    _, scope, _ = refine_expected(subnet)
    length = refine_split_length(subnet, scope, most)
    if length is None:
        return []
    found = []
    for child in ipaddress.ip_network(subnet).subnets(new_prefix=length):
        found.append((str(child), subnet))
        found += refined_subnets(str(child), most)
    return found


def variant_a(a: int, b: int) -> str:
    """The variant Knot's A answer for www in grid cell a.b.0.0/16."""
    return VARIANT_A if (a, b) in VARIANT_CELLS else grid_a(a, b)


def variant_aaaa(a: int, b: int) -> str:
    """The variant Knot's AAAA answer for www in grid cell a.b.0.0/16."""
    return VARIANT_AAAA if (a, b) in VARIANT_CELLS else grid_aaaa(a, b)


def differing_subnets() -> list[str]:
    """The grid subnets, in grid order, whose www answers differ between the lab's two Knots
    (for A and AAAA alike)."""
    return [subnet_text(a, b) for a, b in GRID if (a, b) in VARIANT_CELLS]


def www_expected(subnet: str, version: int = 4, variant: bool = False) -> tuple[list[str], int,
                                                                               int]:
    """What www answers a client in subnet (IPv4) from the first Knot or the variant one: the
    address texts, the scope and the TTL. A subnet whose first address lies in a grid cell
    gets the cell's answer (scope 16), any other the zone's own (scope 0)."""
    a, b = (int(x) for x in subnet.split(".")[:2])
    if (a, b) not in _GRID_CELLS:
        return [DEFAULT_AAAA if version == 6 else DEFAULT_A], 0, ZONE_TTL
    if version == 6:
        answer = variant_aaaa(a, b) if variant else grid_aaaa(a, b)
    else:
        answer = variant_a(a, b) if variant else grid_a(a, b)
    return [address_text(answer)], 16, GEO_TTL


def many_domains(count: int) -> list[str]:
    """count distinct names under many.example.test, all answered by its wildcard."""
    return [f"d{i:05d}.{MANY_PARENT}" for i in range(count)]


def zone_text() -> str:
    lines = [
        f"$ORIGIN {ZONE}.",
        f"$TTL {ZONE_TTL}",
        "@ SOA ns hostmaster 1 3600 600 86400 300",
        "@ NS ns",
        "ns A 127.0.0.1",
        f"www A {DEFAULT_A}",
        f"www AAAA {DEFAULT_AAAA}",
        f"alias CNAME {EDGE}.",
        f"map A {MAP_DEFAULT_A}",
        f"map AAAA {MAP_DEFAULT_AAAA}",
        f"refine A {REFINE_DEFAULT_A}",
        f"*.many A {MANY_A}",
        f"*.many AAAA {MANY_AAAA}",
    ]
    lines += [f"edge A {x}" for x in EDGE_A]
    lines += [f"edge AAAA {x}" for x in EDGE_AAAA]
    for owner, record in HTTPS_RECORDS.items():
        lines.append(f"{owner}. HTTPS {record.presentation()}")
    return "\n".join(lines) + "\n"


def kind_name(owner: str) -> str:
    """The fully qualified name of an owner of the kinds zone."""
    return f"{owner}.{KINDS_ZONE}."


def kinds_zone_text() -> str:
    lines = [
        f"$ORIGIN {KINDS_ZONE}.",
        f"$TTL {ZONE_TTL}",
        "@ SOA ns hostmaster 1 3600 600 86400 300",
        "@ NS ns",
        "ns A 127.0.0.1",
    ]
    lines += [f"{owner} TYPE{rrtype} {data}" for owner, rrtype, data in KIND_RECORDS]
    return "\n".join(lines) + "\n"


def geo_text(variant: bool = False) -> str:
    """The geo file; with variant, www answers differently in VARIANT_CELLS."""
    lines = [f"{WWW}:"]
    for a, b in GRID:
        lines += [
            f"  - net: {subnet_text(a, b)}",
            f"    A: {variant_a(a, b) if variant else grid_a(a, b)}",
            f"    AAAA: {variant_aaaa(a, b) if variant else grid_aaaa(a, b)}",
        ]
    lines.append(f"{MAP}:")
    for net, a, aaaa in MAP_NETS:
        lines += [f"  - net: {net}", f"    A: {a}", f"    AAAA: {aaaa}"]
    lines.append(f"{REFINE}:")
    for net, a in refine_nets():
        lines += [f"  - net: {net}", f"    A: {a}"]
    return "\n".join(lines) + "\n"


def config_text(folder: str, port: int, hosts: list[str]) -> str:
    listen = ", ".join(f"{h}@{port}" for h in hosts)
    # No remotes, no notify, no DNSSEC: this server never sends a query of its own.
    return f"""server:
    rundir: {folder}
    pidfile: {folder}/knot.pid
    listen: [ {listen} ]
    edns-client-subnet: on
    answer-rotation: off
    # 26 clients connect at once in a TCP sweep: Knot's listen backlog is small, so give each
    # TCP worker its own listening socket.
    tcp-workers: 10
    tcp-reuseport: on
    background-workers: 1

control:
    listen: {folder}/knot.sock

database:
    storage: {folder}/db

log:
  - target: stderr
    any: warning

mod-geoip:
  - id: grid
    config-file: {folder}/geo.conf
    ttl: {GEO_TTL}
    mode: subnet

zone:
  - domain: {ZONE}.
    file: {folder}/{ZONE}.zone
    zonefile-sync: -1
    zonefile-load: whole
    journal-content: none
    module: mod-geoip/grid

  - domain: {KINDS_ZONE}.
    file: {folder}/{KINDS_ZONE}.zone
    zonefile-sync: -1
    zonefile-load: whole
    journal-content: none
"""


def write_lab_files(folder: str, port: int, hosts: list[str], variant: bool = False) -> str:
    """Writes knot.conf, the zone and the geo file (the variant one when asked) into folder;
    gives the config's path."""
    os.makedirs(os.path.join(folder, "db"), exist_ok=True)
    files = {
        f"{ZONE}.zone": zone_text(),
        f"{KINDS_ZONE}.zone": kinds_zone_text(),
        "geo.conf": geo_text(variant),
        "knot.conf": config_text(folder, port, hosts),
    }
    for name, text in files.items():
        with open(os.path.join(folder, name), "w", encoding="ascii") as f:
            f.write(text)
    return os.path.join(folder, "knot.conf")


def port_is_free(port: int, hosts: list[str]) -> bool:
    """True when UDP and TCP can both bind port on every host."""
    for host in hosts:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
            with socket.socket(family, kind) as s:
                try:
                    s.bind((host, port))
                except OSError:
                    return False
    return True


def pick_free_port(hosts: list[str] = ("127.0.0.1", "::1"), attempts: int = 50) -> int:
    """A port that is free for UDP and TCP on all hosts at the moment of the call."""
    for _ in range(attempts):
        family = socket.AF_INET6 if ":" in hosts[0] else socket.AF_INET
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            s.bind((hosts[0], 0))
            port = s.getsockname()[1]
        if port_is_free(port, list(hosts)):
            return port
    raise RuntimeError("no free port found")


def pick_closed_port(hosts: list[str] = ("127.0.0.1",), attempts: int = 200) -> int:
    """A free port below the kernel's range of ephemeral ports, for a test that needs nothing to
    listen there: no socket of the client under test can be given it as its own source port and
    so, connected to it, talk to itself."""
    with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
        first_ephemeral = int(f.read().split()[0])
    for _ in range(attempts):
        port = random.randrange(1024, first_ephemeral)
        if port_is_free(port, list(hosts)):
            return port
    raise RuntimeError("no free port found below the ephemeral range")


def query(host: str, port: int, name: str, qtype: int, subnet: str | None = None,
          timeout: float = 1.0, tcp: bool = False) -> dnswire.Message:
    """Sends one query and gives the parsed reply (raises OSError on time-out or refusal)."""
    wire = dnswire.make_query(name, qtype, subnet=subnet)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    if tcp:
        with socket.create_connection((host, port), timeout=timeout) as s:
            s.sendall(struct.pack("!H", len(wire)) + wire)
            data = _recv_exact(s, 2)
            data = _recv_exact(s, struct.unpack("!H", data)[0])
    else:
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.connect((host, port))
            s.send(wire)
            data = s.recv(65535)
    reply = dnswire.parse_message(data)
    if reply.id != struct.unpack_from("!H", wire)[0]:
        raise OSError(errno.EPROTO, "reply with another message ID")
    return reply


def _recv_exact(sock: socket.socket, count: int) -> bytes:
    out = b""
    while len(out) < count:
        chunk = sock.recv(count - len(out))
        if not chunk:
            raise OSError(errno.ECONNRESET, "stream ended early")
        out += chunk
    return out


def answers_correctly(host: str, port: int, variant: bool = False,
                      timeout: float = 0.5) -> bool:
    """True when the server gives www its tailored answer for one grid subnet (one where the
    variant answers differently, when it is the variant)."""
    a, b = sorted(VARIANT_CELLS)[1]
    try:
        reply = query(host, port, WWW, dnswire.TYPE_A, subnet=subnet_text(a, b), timeout=timeout)
    except (OSError, ValueError):
        return False
    expected = variant_a(a, b) if variant else grid_a(a, b)
    return reply.addresses() == [address_text(expected)]


def stop_process(pid: int, timeout: float = 10.0) -> None:
    """Sends SIGTERM to pid and waits (bounded) for it to go; SIGKILL if it does not."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not _alive(pid):
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and _alive(pid):
        time.sleep(0.05)


def _alive(pid: int) -> bool:
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return False
    except ChildProcessError:
        pass  # not our child: fall back to a signal-0 probe
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie that is not our child still answers signal 0; its state tells.
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class LoggedServer:
    """A server run as a child process in its own folder, writing to one log file there; a
    context manager that starts it and stops it by its pid. Subclasses give name (the log
    file's name) and a start() that calls launch()."""

    name = "server"

    def __init__(self, folder: str | None, prefix: str):
        self._own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix=prefix)
        self.process: subprocess.Popen | None = None

    @property
    def pid(self) -> int:
        return self.process.pid

    @property
    def log_path(self) -> str:
        return os.path.join(self.folder, f"{self.name}.log")

    def log(self) -> str:
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def launch(self, command: list[str], pending: list, passes, timeout: float) -> list:
        """Starts command with its output in the log, then tries passes(pending[0]) until every
        item passes, the process ends or timeout passes; returns the items left."""
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=log, start_new_session=True)
        pending = list(pending)
        deadline = time.monotonic() + timeout
        while pending and time.monotonic() < deadline and self.process.poll() is None:
            if passes(pending[0]):
                pending.pop(0)
            else:
                time.sleep(0.05)
        return pending

    def stop(self) -> None:
        if self.process is not None:
            stop_process(self.process.pid)
            self.process.wait(timeout=5)
            self.process = None
        if self._own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self) -> "LoggedServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


class KnotLab(LoggedServer):
    """Knot for example.test. on loopback; a context manager that starts and stops it. With
    variant, www answers differently in VARIANT_CELLS (a second resolver that disagrees)."""

    name = "knotd"

    def __init__(self, port: int | None = None, hosts: list[str] = ("127.0.0.1", "::1"),
                 folder: str | None = None, knotd: str = "knotd", variant: bool = False):
        super().__init__(folder, "tamsevo-knot-")
        self.hosts = list(hosts)
        self.port = port if port is not None else pick_free_port(self.hosts)
        self.knotd = knotd
        self.variant = variant

    def start(self, timeout: float = 15.0) -> "KnotLab":
        """Starts knotd and returns once it answers correctly on every host; raises otherwise."""
        conf = write_lab_files(self.folder, self.port, self.hosts, self.variant)
        pending = self.launch([self.knotd, "-c", conf], self.hosts,
                              lambda host: answers_correctly(host, self.port, self.variant),
                              timeout)
        if pending:
            self.stop()
            raise RuntimeError(f"knotd did not answer on {pending} port {self.port}:\n{self.log()}")
        return self


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Knot DNS lab for example.test. on loopback")
    sub = parser.add_subparsers(dest="command", required=True)
    start = sub.add_parser("start", help="start knotd; print its pid once it answers")
    start.add_argument("--port", type=int, required=True)
    start.add_argument("--dir", required=True, help="folder for config, zone, geo file, log")
    start.add_argument("--host", action="append", help="listen address (default 127.0.0.1, ::1)")
    stop = sub.add_parser("stop", help="stop a knotd started by 'start'")
    stop.add_argument("--pid", type=int, required=True)
    args = parser.parse_args(argv)
    if args.command == "start":
        lab = KnotLab(port=args.port, hosts=args.host or ["127.0.0.1", "::1"], folder=args.dir)
        lab.start()
        print(lab.pid, flush=True)
        return 0
    stop_process(args.pid)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
