"""A UDP relay on loopback that sits in front of a QUIC server (HTTP/3 or DNS over QUIC) and
counts the QUIC connections clients open through it.

Each client address gets a socket of its own towards the upstream, so the server sees one
address per client socket, as without the relay. The relay records one JSON line per client
port it has not seen before ({"port": N}) and one per QUIC Initial packet whose destination
connection ID it has not seen before and that is not one the server chose ({"initial": HEX,
"port": N}): a client picks a new random ID for every connection it opens and keeps it when it
sends its Initial again (its later Initials, after the server's first, carry the server's own
ID instead), so these IDs count connections even when the system hands out a client port a
second time.

With --dns it sits in front of a DNS server instead and records every query it relays, one
JSON line each: {"id": N, "qname": NAME, "qtype": N, "ecs": "address/prefix" or null}, or
{"error": TEXT} for a datagram that does not parse. A test counts and names the queries a
client sent to a real server that keeps no such record. With --hold NET as well, the reply to
the first query whose client subnet lies in NET is held back until two later replies to
queries from NET were relayed (or HOLD_LIMIT seconds passed), then sent: a client that keeps
many queries in flight gets that one out of order. Records {"released": the held query's line,
"after": replies from NET sent before it}.

Run as a script it prints "ready HOST PORT" once it listens, then relays until SIGTERM.

    python3 lab/udp_relay.py --upstream 127.0.0.1:8853 [--host 127.0.0.1] [--port P] \\
        [--dns] --record /tmp/relay.jsonl
"""

from __future__ import annotations

import argparse
import ipaddress
import json
import os
import resource
import selectors
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dnswire  # noqa: E402
import labproc  # noqa: E402

IDLE_LIMIT = 30.0  # seconds after which a client's upstream socket is closed
HOLD_LIMIT = 5.0  # seconds a held reply waits at most
MAX_DATAGRAM = 65535


def long_header_ids(packet: bytes) -> tuple[int, bytes, bytes] | None:
    """The packet type, destination and source connection IDs of a QUIC version 1 long-header
    packet; None for any other packet."""
    if len(packet) < 7 or not packet[0] & 0x80 or int.from_bytes(packet[1:5], "big") != 1:
        return None
    dcid_end = 6 + packet[5]
    if len(packet) < dcid_end + 1 or len(packet) < dcid_end + 1 + packet[dcid_end]:
        return None
    scid = packet[dcid_end + 1 : dcid_end + 1 + packet[dcid_end]]
    return (packet[0] & 0x30) >> 4, packet[6:dcid_end], scid


def family_of(host: str) -> int:
    return socket.AF_INET6 if ipaddress.ip_address(host).version == 6 else socket.AF_INET


def dns_entry(packet: bytes) -> dict:
    """The record line of one DNS query."""
    try:
        message = dnswire.parse_message(packet)
        question = message.questions[0] if message.questions else None
        return {"id": message.id, "qname": question.name if question else None,
                "qtype": question.qtype if question else None, "ecs": message.ecs()}
    except (ValueError, IndexError) as e:
        return {"error": str(e)}


def within(ecs: str | None, network) -> bool:
    """Whether a client-subnet text ("address/prefix") lies inside the network."""
    if not ecs:
        return False
    subnet = ipaddress.ip_network(ecs, strict=False)
    return subnet.version == network.version and subnet.subnet_of(network)


class Relay:
    def __init__(self, host: str, port: int, upstream: tuple[str, int], record: str,
                 dns: bool = False, hold: str | None = None):
        self.dns = dns
        self.hold = ipaddress.ip_network(hold) if hold else None
        self.holding = self.hold is not None  # until the first reply from the network came
        self.held: tuple[bytes, tuple, float, dict] | None = None  # reply, client, since, query
        self.after = 0  # replies from the network sent since the held one came
        self.listener = socket.socket(family_of(host), socket.SOCK_DGRAM)
        self.listener.bind((host, port))
        self.listener.setblocking(False)
        self.upstream = upstream
        self.record_path = record
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.listener, selectors.EVENT_READ, None)
        self.clients: dict[tuple, socket.socket] = {}
        self.last_use: dict[tuple, float] = {}
        self.ports: set[int] = set()
        self.initials: set[bytes] = set()
        self.server_ids: set[bytes] = set()

    def record(self, entry: dict) -> None:
        with open(self.record_path, "a", encoding="ascii") as f:
            f.write(json.dumps(entry) + "\n")

    def from_client(self, packet: bytes, client: tuple) -> None:
        if self.dns:
            self.record(dns_entry(packet))
        else:
            self.count_quic(packet, client[1])
        self.forward(packet, client)

    def count_quic(self, packet: bytes, port: int) -> None:
        if port not in self.ports:
            self.ports.add(port)
            self.record({"port": port})
        ids = long_header_ids(packet)
        if ids is not None and ids[0] == 0 and ids[1] not in self.initials | self.server_ids:
            self.initials.add(ids[1])
            self.record({"initial": ids[1].hex(), "port": port})

    def forward(self, packet: bytes, client: tuple) -> None:
        towards = self.clients.get(client)
        if towards is None:
            towards = socket.socket(family_of(self.upstream[0]), socket.SOCK_DGRAM)
            towards.connect(self.upstream)
            towards.setblocking(False)
            self.selector.register(towards, selectors.EVENT_READ, client)
            self.clients[client] = towards
        self.last_use[client] = time.monotonic()
        try:
            towards.send(packet)
        except OSError:
            pass

    def to_client(self, packet: bytes, client: tuple) -> None:
        # Only replies from the network count: a server's own health checks do not.
        from_network = self.hold is not None and within(dns_entry(packet).get("ecs"), self.hold)
        if from_network and self.holding:
            self.holding = False  # the first one only
            self.held = (packet, client, time.monotonic(), dns_entry(packet))
            return
        try:
            self.listener.sendto(packet, client)
        except OSError:
            pass
        if self.held is not None and from_network:
            self.after += 1
            if self.after >= 2:
                self.release()

    def release(self) -> None:
        packet, client, _, entry = self.held
        self.held = None
        self.record({"released": entry, "after": self.after})
        try:
            self.listener.sendto(packet, client)
        except OSError:
            pass

    def expire(self) -> None:
        if self.held is not None and time.monotonic() - self.held[2] > HOLD_LIMIT:
            self.release()
        limit = time.monotonic() - IDLE_LIMIT
        for client in [c for c, t in self.last_use.items() if t < limit]:
            towards = self.clients.pop(client)
            del self.last_use[client]
            self.selector.unregister(towards)
            towards.close()

    def run(self, stop) -> None:
        while not stop():
            for key, _ in self.selector.select(timeout=0.5):
                for _ in range(64):
                    try:
                        packet, sender = key.fileobj.recvfrom(MAX_DATAGRAM)
                    except (BlockingIOError, ConnectionRefusedError):
                        break
                    if key.data is None:
                        self.from_client(packet, sender)
                    else:
                        ids = long_header_ids(packet)
                        if ids is not None:
                            self.server_ids.add(ids[2])
                        self.last_use[key.data] = time.monotonic()
                        self.to_client(packet, key.data)
            self.expire()


class UdpRelayProcess(labproc.ServerProcess):
    """The relay run as a child process; received() gives its record lines."""

    script = os.path.abspath(__file__)
    what = "UDP relay"
    record_prefix = "tamsevo-relay-"

    def __init__(self, upstream_host: str, upstream_port: int, host: str = "127.0.0.1",
                 port: int = 0, dns: bool = False, hold: str | None = None):
        args = ["--upstream", f"{upstream_host}:{upstream_port}", "--host", host,
                "--port", str(port), *(["--dns"] if dns else []),
                *(["--hold", hold] if hold else [])]
        super().__init__(args, host, port)

    def queries(self) -> list[dict]:
        """The DNS queries relayed so far (a relay started with dns=True)."""
        return [e for e in self.received() if "qname" in e]

    def connections(self) -> int:
        """The QUIC connections opened through the relay so far (distinct Initial IDs)."""
        return len([e for e in self.received() if "initial" in e])

    def client_ports(self) -> int:
        return len([e for e in self.received() if "initial" not in e])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--upstream", required=True, help="HOST:PORT of the server, on loopback")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free one")
    parser.add_argument("--record", required=True, help="file to append the JSON lines to")
    parser.add_argument("--dns", action="store_true",
                        help="relay DNS and record every query instead of QUIC connections")
    parser.add_argument("--hold", metavar="NET",
                        help="with --dns: hold the reply to the first query from a subnet in NET "
                             "until two later replies were sent")
    options = parser.parse_args()
    if options.hold and not options.dns:
        parser.error("--hold needs --dns")
    host, _, port = options.upstream.rpartition(":")
    host = host.strip("[]")
    if not ipaddress.ip_address(host).is_loopback:
        parser.error("the upstream must be on loopback")
    # One socket per client: a sweep opens a few thousand.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    relay = Relay(options.host, options.port, (host, int(port)), options.record, options.dns,
                  options.hold)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    print(f"ready {options.host} {relay.listener.getsockname()[1]}", flush=True)
    relay.run(lambda: bool(stopping))
    return 0


if __name__ == "__main__":
    sys.exit(main())
