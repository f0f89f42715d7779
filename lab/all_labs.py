#!/usr/bin/env python3
"""Every lab on loopback at once, for trying the tool by hand: Knot (plain DNS over UDP and
TCP), dnsdist in front of it (DNS over TLS, DNS over HTTPS), caddy (HTTP/3), the DoQ servers
(the ngtcp2 lab server, and @matrixai/quic when installed), dnsdist as a DNSCrypt resolver,
and DNS stamps for them. Prints the -d address of every transport, the CA bundle to trust, the
command that runs the tool in the sandbox and a tamsevo-map command for each transport; stops
every server by its pid on Ctrl+C, SIGTERM or after --seconds. Nothing is looked up and nothing
listens off loopback.

    python3 lab/all_labs.py serve --dir DIR [--binary build/tamsevo] [--seconds 3600]
        [--knot-port N] [--map-binary build/tamsevo-map]
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dnscryptlab  # noqa: E402
import dnslab  # noqa: E402
import quiclab  # noqa: E402
import serving  # noqa: E402
import stamps  # noqa: E402
import tlslab  # noqa: E402


# The rows that get a tamsevo-map command: one per transport (the DNSCrypt resolver has no
# address but its stamp).
MAP_ROWS = ("UDP (Knot)", "TCP (Knot)", "UDP over IPv6 (Knot)", "DoT (dnsdist)",
            "DoH h2/h1.1 (dnsdist)", "HTTP/3 (caddy)", "DoQ (ngtcp2 lab server)",
            "DoQ (@matrixai/quic)", "DNSCrypt stamp (dnsdist)")


def start_all(stack: contextlib.ExitStack, folder: str, doq_binary: str,
              knot_port: int | None = None) -> tuple[list[tuple[str, str]], str]:
    """Starts every lab server on stack, Knot on knot_port (a free port when None); gives the
    rows of -d addresses and the trust bundle."""
    certs = tlslab.make_certificates(serving.subfolder(folder, "certs"))
    knot = stack.enter_context(dnslab.KnotLab(port=knot_port,
                                              folder=serving.subfolder(folder, "knot")))
    dnsdist = stack.enter_context(
        tlslab.DnsdistLab(knot.port, certs, serving.subfolder(folder, "dnsdist")))
    pin = stamps.certificate_hash(certs.server)
    rows = [("UDP (Knot)", f"127.0.0.1:{knot.port}"),
            ("TCP (Knot)", f"tcp://127.0.0.1:{knot.port}"),
            ("UDP over IPv6 (Knot)", f"[::1]:{knot.port}"),
            ("DoT (dnsdist)", dnsdist.dot),
            ("DoH h2/h1.1 (dnsdist)", dnsdist.doh),
            ("plain DNS stamp (Knot)", stamps.plain_stamp(f"127.0.0.1:{knot.port}")),
            ("DoT stamp, certificate pinned",
             stamps.dot_stamp("127.0.0.1", f"localhost:{dnsdist.dot_port}", [pin])),
            ("DoH stamp, certificate pinned",
             stamps.doh_stamp("127.0.0.1", f"localhost:{dnsdist.doh_port}", tlslab.DOH_PATH,
                              [pin]))]
    rows += quiclab.start_peers(stack, knot.port, dnsdist, certs, folder, doq_binary)
    rows += dnscryptlab.start_resolver(stack, knot.port, folder)
    return rows, certs.bundle


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve", help="start every lab, print the addresses, stop them all "
                                         "on Ctrl+C, SIGTERM or after --seconds")
    serving.add_serve_options(serve)
    serve.add_argument("--doq-server", default=quiclab.DEFAULT_DOQ_SERVER,
                       help="the ngtcp2 DoQ lab server binary (default: %(default)s)")
    serve.add_argument("--knot-port", type=int,
                       help="the port Knot answers on, on 127.0.0.1 and ::1 (default: a free one)")
    serve.add_argument("--map-binary",
                       help="the tamsevo-map binary the printed map commands run (default: "
                            "tamsevo-map beside --binary)")
    args = parser.parse_args(argv)
    map_binary = args.map_binary or os.path.join(os.path.dirname(os.path.abspath(args.binary)),
                                                 "tamsevo-map")
    if not os.access(map_binary, os.X_OK):
        print(f"all_labs: {map_binary} is not built; no tamsevo-map commands", file=sys.stderr)
        map_binary = None
    return serving.serve(
        args, lambda stack: start_all(stack, args.dir, args.doq_server, args.knot_port),
        map_binary, MAP_ROWS)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
