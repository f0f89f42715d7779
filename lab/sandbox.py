#!/usr/bin/env python3
"""Runs a command in a private mount namespace whose /etc/resolv.conf names loopback only, and,
optionally, whose system trust store is a given CA bundle. Every run of the tamsevo binary by the
tests, the demo and the benchmark goes through here, so neither a stray argument nor the system
resolver path can ever send a query off loopback, and the machine's own files stay untouched.

    python3 lab/sandbox.py [--trust BUNDLE] [--resolv-conf FILE] -- COMMAND [ARG...]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt"
LOOPBACK_RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"


def check_loopback_only(resolv_conf: str) -> None:
    """Refuses a resolver configuration that names any server off loopback."""
    for line in resolv_conf.splitlines():
        words = line.split()
        if words[:1] == ["nameserver"] and len(words) > 1:
            host = words[1].split("%", 1)[0]
            if not (host.startswith("127.") or host == "::1"):
                raise ValueError(f"resolv.conf for a sandboxed run names loopback only: {line!r}")


def write_resolv_conf(folder: str, text: str = LOOPBACK_RESOLV_CONF) -> str:
    """Writes a loopback-only resolver configuration into folder; gives its path."""
    check_loopback_only(text)
    fd, path = tempfile.mkstemp(prefix="resolv.conf.", dir=folder)
    with os.fdopen(fd, "w", encoding="ascii") as f:
        f.write(text)
    return path


def write_hosts(folder: str, names: dict[str, str]) -> str:
    """Writes a hosts file that maps each name to its address, loopback addresses only, into
    folder; gives its path."""
    lines = ["127.0.0.1 localhost", "::1 localhost"]
    for name, address in names.items():
        if not (address.startswith("127.") or address == "::1"):
            raise ValueError(f"a sandboxed hosts file maps to loopback only: {name} {address}")
        lines.append(f"{address} {name}")
    fd, path = tempfile.mkstemp(prefix="hosts.", dir=folder)
    with os.fdopen(fd, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    return path


def command(argv: list[str], resolv_conf: str, trust: str | None = None,
            hosts: str | None = None) -> list[str]:
    """argv run in a private mount namespace with resolv_conf (a file already written by
    write_resolv_conf) over /etc/resolv.conf, with trust, when given, over the system's CA
    bundle, and with hosts, when given (a file written by write_hosts), over /etc/hosts. The
    shell execs argv, so signals sent to the returned process reach argv itself."""
    mounts = 'mount --bind "$0" /etc/resolv.conf'
    args = [os.path.abspath(resolv_conf)]
    if trust is not None:
        mounts += ' && mount --bind "$1" ' + TRUST_STORE
        args.append(os.path.abspath(trust))
    else:
        args.append("-")
    if hosts is not None:
        mounts += ' && mount --bind "$2" /etc/hosts'
        args.append(os.path.abspath(hosts))
    else:
        args.append("-")
    script = mounts + ' && shift 2 && exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, *args, *argv]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trust", help="CA bundle to stand in for the system trust store")
    parser.add_argument("--resolv-conf", help="resolver configuration (loopback servers only)")
    parser.add_argument("argv", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    argv = options.argv[1:] if options.argv[:1] == ["--"] else options.argv
    if not argv:
        parser.error("no command given")
    text = LOOPBACK_RESOLV_CONF
    if options.resolv_conf:
        with open(options.resolv_conf, encoding="utf-8") as f:
            text = f.read()
    with tempfile.TemporaryDirectory(prefix="tamsevo-sandbox-") as folder:
        conf = write_resolv_conf(folder, text)
        full = command(argv, conf, options.trust)
        pid = os.fork()
        if pid == 0:
            os.execvp(full[0], full)
        _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
