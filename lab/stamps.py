"""DNS stamps (sdns://) for the lab's servers, and the certificate hashes DoH, DoT and DoQ stamps
pin.

A stamp is "sdns://" and the unpadded base64url of: the protocol octet, eight octets of
properties (little-endian, 0 here), then length-prefixed fields; a list of certificate hashes
has the high bit set on every length but the last. A certificate hash is SHA-256 of the
certificate's to-be-signed part. Stdlib only.

    stamps.dnscrypt_stamp("127.0.0.1:8443", public_key)
    stamps.doh_stamp("127.0.0.1", "localhost:8443", "/dns-query", [stamps.certificate_hash(pem)])
"""

from __future__ import annotations

import base64
import hashlib
import struct

PROVIDER_NAME = "2.dnscrypt-cert.example.test"


def _lp(data: bytes) -> bytes:
    return bytes([len(data)]) + data


def _vlp(items: list[bytes]) -> bytes:
    if not items:
        return b"\x00"
    return b"".join(bytes([(0x80 if i + 1 < len(items) else 0) | len(x)]) + x
                    for i, x in enumerate(items))


def _stamp(protocol: int, fields: bytes) -> str:
    body = bytes([protocol]) + struct.pack("<Q", 0) + fields
    return "sdns://" + base64.urlsafe_b64encode(body).decode("ascii").rstrip("=")


def plain_stamp(server: str) -> str:
    """A plain DNS stamp: server "ip", "ip:port" or "[v6]:port"."""
    return _stamp(0, _lp(server.encode()))


def dnscrypt_stamp(server: str, public_key: bytes, provider: str = PROVIDER_NAME) -> str:
    """A DNSCrypt stamp: server "ip:port" or "[v6]:port", provider public key and name."""
    return _stamp(1, _lp(server.encode()) + _lp(public_key) + _lp(provider.encode()))


def doh_stamp(server: str, host: str, path: str, hashes: list[bytes] = ()) -> str:
    """A DNS-over-HTTPS stamp: server address ("" for none), certificate hashes, host[:port]
    and path."""
    return _stamp(2, _lp(server.encode()) + _vlp(list(hashes)) + _lp(host.encode())
                  + _lp(path.encode()))


def dot_stamp(server: str, host: str, hashes: list[bytes] = ()) -> str:
    """A DNS-over-TLS stamp: server address ("" for none), certificate hashes and host[:port]."""
    return _stamp(3, _lp(server.encode()) + _vlp(list(hashes)) + _lp(host.encode()))


def doq_stamp(server: str, host: str, hashes: list[bytes] = ()) -> str:
    """A DNS-over-QUIC stamp: server address ("" for none), certificate hashes and host[:port]."""
    return _stamp(4, _lp(server.encode()) + _vlp(list(hashes)) + _lp(host.encode()))


def _der_element(der: bytes, at: int) -> tuple[int, int]:
    """The start of the contents and the end of the DER element at offset at."""
    length = der[at + 1]
    start = at + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(der[start : start + count], "big")
        start += count
    return start, start + length


def certificate_hash(pem_path: str) -> bytes:
    """SHA-256 of the to-be-signed part of the first certificate in a PEM file."""
    with open(pem_path, encoding="ascii") as f:
        text = f.read()
    body = text.split("-----BEGIN CERTIFICATE-----", 1)[1].split("-----END CERTIFICATE-----")[0]
    der = base64.b64decode("".join(body.split()))
    contents, _ = _der_element(der, 0)  # Certificate ::= SEQUENCE { tbsCertificate, ... }
    _, tbs_end = _der_element(der, contents)
    return hashlib.sha256(der[contents:tbs_end]).digest()
