"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

reply/: real replies captured from the Knot lab (one per record of the kinds zone, and the
example.test answers with and without client subnet, over UDP and TCP) and the replies of the
scripted fake resolver in each of its modes, hostile ones included. address/: resolver address
texts of every accepted form. http1/: HTTP/1.1 responses of every framing (length, chunked,
to the connection's end), interim and redirect responses and broken ones. stamp/: stamp
payloads (the octets under the base64url) of every protocol. certificate/: dnsdist's DNSCrypt
certificate replies (over UDP: it serves none over TCP), its certificates alone and spoiled
variants of them (its keys are made afresh each time, so these files change with every
capture). Query IDs are fixed so that the files do not change from one capture to the next.
Starts and stops its own Knot and dnsdist on loopback; sends nothing elsewhere. The files the
fuzzers found and merged in (named by their SHA-1) are kept beside these seeds.

    python3 fuzz/capture_corpus.py
"""

from __future__ import annotations

import base64
import os
import socket
import struct
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "lab"))

import dnscryptlab  # noqa: E402
import dnslab  # noqa: E402
import dnswire  # noqa: E402
import fake_resolver  # noqa: E402

CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def exchange(port: int, wire: bytes, tcp: bool) -> bytes:
    """One query to the lab on 127.0.0.1; gives the raw reply."""
    if tcp:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(struct.pack("!H", len(wire)) + wire)
            length = struct.unpack("!H", dnslab._recv_exact(s, 2))[0]
            return dnslab._recv_exact(s, length)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.connect(("127.0.0.1", port))
        s.send(wire)
        return s.recv(65535)


def knot_replies() -> dict[str, bytes]:
    queries = [(f"kind-{owner}-{rrtype}", dnslab.kind_name(owner), rrtype, None, False)
               for owner, rrtype, _ in dnslab.KIND_RECORDS]
    queries += [
        ("www-a-ecs", dnslab.WWW, dnswire.TYPE_A, "10.20.0.0/16", False),
        ("www-aaaa-ecs", dnslab.WWW, dnswire.TYPE_AAAA, "250.0.0.0/16", False),
        ("www-a-plain", dnslab.WWW, dnswire.TYPE_A, None, False),
        ("alias-a-ecs-tcp", dnslab.ALIAS, dnswire.TYPE_A, "0.0.0.0/16", True),
        ("www-https", dnslab.WWW, dnswire.TYPE_HTTPS, None, False),
        ("alias-https", dnslab.ALIAS, dnswire.TYPE_HTTPS, None, False),
        ("missing-a", f"missing.{dnslab.ZONE}", dnswire.TYPE_A, None, False),
        ("apex-ns", dnslab.ZONE, dnswire.TYPE_NS, None, False),
        ("kinds-soa-tcp", dnslab.KINDS_ZONE, dnswire.TYPE_SOA, None, True),
        ("outside-zone", "other.invalid", dnswire.TYPE_A, None, False),
    ]
    out = {}
    with dnslab.KnotLab(hosts=["127.0.0.1"]) as lab:
        for index, (name, qname, qtype, subnet, tcp) in enumerate(queries):
            wire = dnswire.make_query(qname, qtype, msg_id=0x1000 + index, subnet=subnet)
            out[f"knot-{name}"] = exchange(lab.port, wire, tcp)
    return out


def fake_replies() -> dict[str, bytes]:
    out = {}
    queries = {
        "a": dnswire.make_query("www.example.test", dnswire.TYPE_A, msg_id=0x2000,
                                subnet="10.20.0.0/16"),
        "aaaa": dnswire.make_query("www.example.test", dnswire.TYPE_AAAA, msg_id=0x2001,
                                   subnet="10.20.0.0/16"),
        "https": dnswire.make_query("www.example.test", dnswire.TYPE_HTTPS, msg_id=0x2002),
    }
    for mode in ("answer", "tc", "stray", "mismatch"):
        behaviour = fake_resolver.Behaviour(mode, ["192.0.2.55", "192.0.2.56"], ["2001:db8::55"],
                                            b"", False, None)
        for qname, wire in queries.items():
            for i, reply in enumerate(behaviour.replies("udp", wire)):
                out[f"fake-{mode}-{qname}-{i}"] = reply
    for kind in fake_resolver.HOSTILE_NAMES:
        query = dnswire.parse_message(queries["a"])
        out[f"fake-hostile-{kind}"] = fake_resolver._hostile_reply(kind, query)
    return out


def stamp_payload(protocol: int, *fields: bytes, props: int = 0) -> bytes:
    """The octets of a DNS stamp from its protocol, properties and length-prefixed fields."""
    body = bytes([protocol]) + struct.pack("<Q", props)
    for field in fields:
        body += bytes([len(field)]) + field
    return body


def stamp(protocol: int, *fields: bytes, props: int = 0) -> str:
    """A DNS stamp from its protocol, properties and length-prefixed fields."""
    body = stamp_payload(protocol, *fields, props=props)
    return "sdns://" + base64.urlsafe_b64encode(body).decode("ascii").rstrip("=")


def stamp_payloads() -> dict[str, bytes]:
    key = bytes(range(32))
    two_hashes = bytes([0x80 | 32]) + bytes(32) + bytes([32]) + bytes(range(32))
    bootstrap = bytes([0x80 | 7]) + b"192.0.2" + bytes([11]) + b"2001:db8::1"
    return {
        "plain": stamp_payload(0, b"192.0.2.1:53"),
        "plain-empty": stamp_payload(0, b""),
        "dnscrypt": stamp_payload(1, b"[2001:db8::1]:8443", key, b"2.dnscrypt-cert.example.test",
                                  props=7),
        "dnscrypt-short-key": stamp_payload(1, b"192.0.2.1", key[:31], b"2.dnscrypt-cert.x"),
        "doh": stamp_payload(2, b"192.0.2.1", bytes(32), b"dns.example.test", b"/dns-query",
                             props=1),
        "doh-bootstrap": stamp_payload(2, b"", b"", b"dns.example.test:8443", b"dns-query")
        + bootstrap,
        "dot-two-hashes": stamp_payload(3, b"192.0.2.1:853") + two_hashes
        + bytes([20]) + b"dns.example.test:853",
        "doq": stamp_payload(4, b"[2001:db8::1]", b"", b"dns.example.test"),
        "doq-garbage": stamp_payload(4, b"", b"", b"dns.example.test") + b"\x00\x00",
        "relay": stamp_payload(0x81, b"192.0.2.1"),
        "truncated": stamp_payload(2, b"192.0.2.1", bytes(32))[:30],
    }


def http1_responses() -> dict[str, bytes]:
    reply = bytes.fromhex("000081800001000100000000076578616d706c6504746573740000010001"
                          "c00c000100010000003c0004c0000201")
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n"
    chunked = b"".join(b"%x\r\n" % len(part) + part + b"\r\n"
                       for part in (reply[:5], reply[5:]))
    return {
        "length": head + b"Content-Length: %d\r\n\r\n" % len(reply) + reply,
        "chunked": head + b"Transfer-Encoding: chunked\r\n\r\n" + chunked
        + b"0;end\r\nX-Trailer: 1\r\n\r\n",
        "to-end": b"HTTP/1.0 200 OK\r\n\r\n" + reply,
        "keep-alive-10": b"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n"
        b"Content-Length: 2\r\n\r\nab",
        "close": head + b"Connection: close\r\nContent-Length: 0\r\n\r\n",
        "interim": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </>\r\n\r\n"
        + head + b"Content-Length: 1\r\n\r\nx",
        "redirect": b"HTTP/1.1 301 Moved\r\nLocation: https://other.example.test:8443/q\r\n"
        b"Content-Length: 0\r\n\r\n",
        "no-content": b"HTTP/1.1 204 No Content\r\n\r\n",
        "bare-lf": b"\nHTTP/1.1 200 OK\nContent-Length: 3\ncontent-length: 3\n\nabc",
        "length-conflict": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
        "gzip": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
        "bad-chunk": head + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n",
        "switching": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
        "huge-length": head + b"Content-Length: 99999999999\r\n\r\n",
        "extra-octets": head + b"Content-Length: 1\r\n\r\nxHTTP/1.1 200 OK\r\n",
        "short-body": head + b"Content-Length: 10\r\n\r\nabc",
        "not-http": b"SSH-2.0-OpenSSH_9.2\r\n",
    }


def address_texts() -> dict[str, str]:
    key = bytes(range(32))
    return {
        "plain-ipv4": "192.0.2.1",
        "plain-ipv4-port": "192.0.2.1:5353",
        "plain-ipv6": "[2001:db8::1]:53",
        "plain-ipv6-bare": "2001:db8::1",
        "udp-host": "udp://dns.example.test:53",
        "tcp-ipv4": "tcp://127.0.0.1:5300",
        "tls-host": "tls://dns.example.test",
        "https-path": "https://dns.example.test/dns-query",
        "https-userinfo": "https://user:secret@dns.example.test:8443/dns-query?x=1#frag",
        "https-escapes": "https://us%40er:p%3Ass@[2001:db8::1]:443/q%20x",
        "h3": "h3://dns.example.test/dns-query",
        "quic": "quic://dns.example.test:853",
        "idn": "tls://bücher.example.test",
        "zone": "[fe80::1%eth0]:53",
        "stamp-plain": stamp(0, b"192.0.2.1:53"),
        "stamp-dnscrypt": stamp(1, b"192.0.2.1", key, b"2.dnscrypt-cert.example.test"),
        "stamp-doh": stamp(2, b"192.0.2.1", bytes(32), b"dns.example.test", b"/dns-query",
                           props=1),
        "stamp-dot": stamp(3, b"", bytes(32), b"dns.example.test:853"),
        "stamp-doq": stamp(4, b"[2001:db8::1]", b"", b"dns.example.test"),
        "bad-scheme": "ftp://dns.example.test",
        "bad-port": "udp://192.0.2.1:70000",
    }


def certificate_inputs() -> dict[str, bytes]:
    out = {}
    with tempfile.TemporaryDirectory(prefix="tamsevo-capture-") as folder:
        provider = dnscryptlab.make_provider(folder)
        with dnslab.KnotLab(hosts=["127.0.0.1"]) as knot, \
                dnscryptlab.DnsCryptLab(knot.port, provider) as front:
            wire = dnswire.make_query(dnscryptlab.PROVIDER_NAME, dnscryptlab.TYPE_TXT,
                                      msg_id=0x3000, rd=False)
            out["dnsdist-udp"] = exchange(front.port, wire, False)
            out["dnsdist-v1-only"] = exchange(front.v1_port, wire, False)
        for version, (cert, _) in (("v1", provider.v1), ("v2", provider.v2)):
            with open(cert, "rb") as f:
                octets = f.read()
            out[f"cert-{version}"] = octets
            out[f"cert-{version}-short"] = octets[:123]
            out[f"cert-{version}-extensions"] = octets + bytes(16)
            out[f"cert-{version}-magic"] = b"DNSX" + octets[4:]
            out[f"cert-{version}-es3"] = octets[:4] + b"\x00\x03" + octets[6:]
    return out


def write(folder: str, files: dict[str, bytes]) -> None:
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main() -> int:
    write(os.path.join(CORPUS, "reply"), {**knot_replies(), **fake_replies()})
    write(os.path.join(CORPUS, "address"),
          {name: text.encode("utf-8") for name, text in address_texts().items()})
    write(os.path.join(CORPUS, "stamp"), stamp_payloads())
    write(os.path.join(CORPUS, "http1"), http1_responses())
    write(os.path.join(CORPUS, "certificate"), certificate_inputs())
    return 0


if __name__ == "__main__":
    sys.exit(main())
