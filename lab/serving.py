"""What a lab's "serve" command shares: the table of addresses it prints for the tool, the
tamsevo-map command of each transport it is asked for, and the wait until it is told to stop.
Stdlib only.

    def start(stack: contextlib.ExitStack) -> tuple[rows, bundle]:
        ... stack.enter_context(SomeLab(...)) ...
        return [("DNS over TLS", "tls://127.0.0.1:8853"), ...], bundle
    serving.serve(args, start)
"""

from __future__ import annotations

import contextlib
import os
import shlex
import signal
import sys
import time

LAB = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(LAB)
DEFAULT_BINARY = os.path.join(ROOT, "build", "tamsevo")
DEFAULT_SECONDS = 3600.0

# What the printed tamsevo-map commands ask: map.example.test over the /8s 0 to 63, of which the
# Knot lab answers four (10, 20, 30 and 40) with an address of their own and scope 8, and every
# other with the zone's address and scope 0. 64 records, as CSV.
MAP_DOMAIN = "map.example.test"
MAP_GRID = "0.0.0.0/2/8"


def add_serve_options(parser) -> None:
    """The options every "serve" command takes."""
    parser.add_argument("--dir", required=True, help="folder for certificates, configs and logs")
    parser.add_argument("--binary", default=DEFAULT_BINARY,
                        help="the tamsevo binary the printed commands run (default: %(default)s)")
    parser.add_argument("--seconds", type=float, default=DEFAULT_SECONDS,
                        help="stop on its own after this long (default: %(default)s)")


def subfolder(root: str, name: str) -> str:
    """root/name, made when missing."""
    path = os.path.join(root, name)
    os.makedirs(path, exist_ok=True)
    return path


def map_command(sandbox: list[str], map_binary: str, address: str) -> list[str]:
    """The tamsevo-map run of the lab's map name against one resolver address, in the sandbox
    (`sandbox` is the wrapper's command up to its "--")."""
    return [*sandbox, "--", map_binary, "-f", "csv", "-g", MAP_GRID, MAP_DOMAIN, address]


def announce(rows: list[tuple[str, str]], bundle: str | None, binary: str,
             map_binary: str | None = None, map_rows: tuple[str, ...] = ()) -> None:
    """Prints each transport's -d address, the CA bundle to trust, the command that runs the
    tool against the first address in the sandbox and, with map_binary, a tamsevo-map command
    for each row named in map_rows, the row's name after it as a shell comment."""
    width = max(len(name) for name, _ in rows)
    for name, address in rows:
        print(f"{name:<{width}}  -d {address}")
    sandbox = ["python3", os.path.join(LAB, "sandbox.py")]
    if bundle:
        print(f"\ntrust: {bundle} (the machine's CA bundle and the lab's test CA)")
        sandbox += ["--trust", bundle]
    run = [*sandbox, "--", binary, "-u", "www.example.test", "-p", "0", "-d", rows[0][1]]
    print("\nrun the tool in the sandbox (a private mount namespace whose resolv.conf names "
          "loopback only),\nwith any -d above:\n  " + shlex.join(run))
    maps = [(name, address) for name, address in rows if name in map_rows]
    if map_binary and maps:
        print(f"\ntamsevo-map over each transport, in the same sandbox ({MAP_DOMAIN}, the /8s "
              "0 to 63 as CSV;\nthe lab gives 10, 20, 30 and 40 an answer of their own, "
              "scope 8, and the rest the zone's):")
        for name, address in maps:
            print(f"  {shlex.join(map_command(sandbox, map_binary, address))}  # {name}")
    print("\nCtrl+C stops every server.", flush=True)


def _interrupt(number, frame) -> None:
    raise KeyboardInterrupt


def stop_on_terminate() -> None:
    """Makes SIGINT (also where a shell started the program with it ignored, in the
    background) and SIGTERM raise KeyboardInterrupt, so the servers started so far are stopped
    by their pids on the way out, during start-up too."""
    signal.signal(signal.SIGINT, _interrupt)
    signal.signal(signal.SIGTERM, _interrupt)


def wait_until_stopped(seconds: float) -> None:
    """Returns on SIGINT (Ctrl+C) or SIGTERM (see stop_on_terminate), or once seconds have
    passed."""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            time.sleep(min(0.2, max(0.0, deadline - time.monotonic())))
    except KeyboardInterrupt:
        pass
    print("stopping the lab servers", file=sys.stderr, flush=True)


def serve(args, start, map_binary: str | None = None, map_rows: tuple[str, ...] = ()) -> int:
    """Runs start(stack), which starts servers on an ExitStack and gives the rows of -d
    addresses and the bundle to trust (or None); prints them (see announce) and waits (see
    wait_until_stopped); then stops every server started, by its pid, also when start-up was
    interrupted."""
    stop_on_terminate()
    try:
        with contextlib.ExitStack() as stack:
            rows, bundle = start(stack)
            announce(rows, bundle, args.binary, map_binary, map_rows)
            wait_until_stopped(args.seconds)
    except KeyboardInterrupt:
        pass
    return 0
