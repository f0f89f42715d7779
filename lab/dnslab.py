"""The local DNS lab: a Knot DNS authoritative server for example.test. on loopback.

Knot answers with EDNS Client Subnet support and its geoip module in subnet mode, so every /16
of the sweep grid (a.b.0.0/16, a and b in 0, 10, ..., 250) gets its own answer for
www.example.test, drawn from small address pools by a formula of a and b. The same module
exposes that data (grid_a, grid_aaaa, expected_answers, expected_report, the HTTPS records) so
tests and benchmarks compute the expected report from the very source the server is fed from.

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
    ]
    lines += [f"edge A {x}" for x in EDGE_A]
    lines += [f"edge AAAA {x}" for x in EDGE_AAAA]
    for owner, record in HTTPS_RECORDS.items():
        lines.append(f"{owner}. HTTPS {record.presentation()}")
    return "\n".join(lines) + "\n"


def geo_text() -> str:
    lines = [f"{WWW}:"]
    for a, b in GRID:
        lines += [
            f"  - net: {subnet_text(a, b)}",
            f"    A: {grid_a(a, b)}",
            f"    AAAA: {grid_aaaa(a, b)}",
        ]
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
"""


def write_lab_files(folder: str, port: int, hosts: list[str]) -> str:
    """Writes knot.conf, the zone and the geo file into folder; gives the config's path."""
    os.makedirs(os.path.join(folder, "db"), exist_ok=True)
    files = {
        f"{ZONE}.zone": zone_text(),
        "geo.conf": geo_text(),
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


def answers_correctly(host: str, port: int, timeout: float = 0.5) -> bool:
    """True when the server gives www its tailored answer for one grid subnet."""
    try:
        reply = query(host, port, WWW, dnswire.TYPE_A, subnet=subnet_text(10, 20), timeout=timeout)
    except (OSError, ValueError):
        return False
    return reply.addresses() == [address_text(grid_a(10, 20))]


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


class KnotLab:
    """Knot for example.test. on loopback; a context manager that starts and stops it."""

    def __init__(self, port: int | None = None, hosts: list[str] = ("127.0.0.1", "::1"),
                 folder: str | None = None, knotd: str = "knotd"):
        self.hosts = list(hosts)
        self.port = port if port is not None else pick_free_port(self.hosts)
        self._own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="tamsevo-knot-")
        self.knotd = knotd
        self.process: subprocess.Popen | None = None

    @property
    def pid(self) -> int:
        return self.process.pid

    @property
    def log_path(self) -> str:
        return os.path.join(self.folder, "knotd.log")

    def log(self) -> str:
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start(self, timeout: float = 15.0) -> "KnotLab":
        """Starts knotd and returns once it answers correctly on every host; raises otherwise."""
        conf = write_lab_files(self.folder, self.port, self.hosts)
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [self.knotd, "-c", conf], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True,
            )
        deadline = time.monotonic() + timeout
        pending = list(self.hosts)
        while pending and time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            if answers_correctly(pending[0], self.port):
                pending.pop(0)
            else:
                time.sleep(0.05)
        if pending:
            self.stop()
            raise RuntimeError(f"knotd did not answer on {pending} port {self.port}:\n{self.log()}")
        return self

    def stop(self) -> None:
        if self.process is not None:
            stop_process(self.process.pid)
            self.process.wait(timeout=5)
            self.process = None
        if self._own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self) -> "KnotLab":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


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
