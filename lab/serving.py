"""What a lab's "serve" command shares: the table of addresses it prints for the tool and the
wait until it is told to stop. Stdlib only.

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


def announce(rows: list[tuple[str, str]], bundle: str | None, binary: str) -> None:
    """Prints each transport's -d address, the CA bundle to trust, and the command that runs
    the tool against the first address in the sandbox."""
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


def serve(args, start) -> int:
    """Runs start(stack), which starts servers on an ExitStack and gives the rows of -d
    addresses and the bundle to trust (or None); prints them and waits (see
    wait_until_stopped); then stops every server started, by its pid, also when start-up was
    interrupted."""
    stop_on_terminate()
    try:
        with contextlib.ExitStack() as stack:
            rows, bundle = start(stack)
            announce(rows, bundle, args.binary)
            wait_until_stopped(args.seconds)
    except KeyboardInterrupt:
        pass
    return 0
