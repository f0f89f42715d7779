#!/usr/bin/env python3
"""The floor of "one client per lookup" for the encrypted transports: a sequential loop of fresh
TLS connections from one process, the trust store loaded once, one query each, with Python's
ssl module. "dot" sends a DNS-over-TLS query, "doh" an HTTP/1.1 GET with the dns parameter.
Every reply must carry the lab's answer for its subnet.

    python3 bench/tls_reference.py dot|doh PORT CAFILE [COUNT]
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "lab"))

import dnslab  # noqa: E402
import dnswire  # noqa: E402
import tlslab  # noqa: E402


def main(argv: list[str]) -> int:
    kind, port, cafile = argv[0], int(argv[1]), argv[2]
    count = int(argv[3]) if len(argv) > 3 else 1 + len(dnslab.GRID)
    alpn = ["dot"] if kind == "dot" else ["http/1.1"]
    context = tlslab.client_context(cafile, alpn)  # the trust store, read once
    send = tlslab.dot_query if kind == "dot" else tlslab.doh_query
    for i in range(count):
        a, b = dnslab.GRID[i % len(dnslab.GRID)]
        wire = dnswire.make_query(dnslab.WWW, dnswire.TYPE_A, subnet=dnslab.subnet_text(a, b))
        reply = send("127.0.0.1", port, wire, cafile, context=context)
        expected = dnslab.expected_answers(dnslab.WWW, 4, a, b)
        if reply.addresses() != expected:
            print(f"{kind}: {dnslab.subnet_text(a, b)} got {reply.addresses()}, expected "
                  f"{expected}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
