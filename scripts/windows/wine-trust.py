#!/usr/bin/env python3
"""Adds CA certificates to the Current User's Root store of a Wine prefix that no Wine process is
using yet, as a Windows user installs a private CA:

    scripts/windows/wine-trust.py PREFIX BUNDLE.pem

Each certificate of the PEM file becomes a key of user.reg under
Software\\Microsoft\\SystemCertificates\\Root\\Certificates, named by the SHA-1 of its DER form
(upper-case hex, which Wine checks when it reads the store) and holding the certificate as a
serialized store element. Wine keeps these keys as they are: unlike the Local Machine's Root
store, it never syncs them with the host's CA bundle."""

import base64
import hashlib
import os
import re
import struct
import sys
import time

PEM = re.compile(rb"-----BEGIN CERTIFICATE-----\r?\n(.+?)-----END CERTIFICATE-----", re.S)
ROOT_KEY = r"Software\\Microsoft\\SystemCertificates\\Root\\Certificates"
CERT_PROP_ID = 32  # the element that holds the encoded certificate
X509_ASN_ENCODING = 1


def certificates(path: str) -> list[bytes]:
    """The DER form of every certificate of a PEM file."""
    with open(path, "rb") as f:
        text = f.read()
    return [base64.b64decode(b"".join(body.split())) for body in PEM.findall(text)]


def registry_text(der_list: list[bytes], stamp: int) -> str:
    """The user.reg keys that hold the certificates, in Wine's registry file syntax."""
    out = []
    for der in der_list:
        name = hashlib.sha1(der).hexdigest().upper()
        blob = struct.pack("<III", CERT_PROP_ID, X509_ASN_ENCODING, len(der)) + der
        out.append(f"\n[{ROOT_KEY}\\\\{name}] {stamp}\n")
        out.append('"Blob"=hex:' + ",".join(f"{b:02x}" for b in blob) + "\n")
    return "".join(out)


def main() -> int:
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} PREFIX BUNDLE.pem", file=sys.stderr)
        return 2
    prefix, bundle = sys.argv[1], sys.argv[2]
    found = certificates(bundle)
    if not found:
        print(f"wine-trust: no certificate in {bundle}", file=sys.stderr)
        return 1
    with open(os.path.join(prefix, "user.reg"), "a", encoding="ascii") as reg:
        reg.write(registry_text(found, int(time.time())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
