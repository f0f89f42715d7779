"""A lab server run as a child process of the test: this Python interpreter runs the server's
module with its arguments and "--record FILE"; the server prints "ready HOST PORT" once it
listens and appends one JSON line per event to FILE. The handle starts it, reads the record
back and stops it by its pid."""

from __future__ import annotations

import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time


class ServerProcess:
    """A server module run as a child process: started, read back and stopped by its pid.
    Subclasses set script (the module to run), what (its name in errors) and record_prefix."""

    script = ""
    what = "server"
    record_prefix = "tamsevo-server-"

    def __init__(self, args: list[str], host: str, port: int):
        self.host = host
        self.port = port
        self.args = args
        fd, self.record_path = tempfile.mkstemp(prefix=self.record_prefix, suffix=".jsonl")
        os.close(fd)
        self.process: subprocess.Popen | None = None

    @property
    def pid(self) -> int:
        return self.process.pid

    def start(self, timeout: float = 10.0) -> "ServerProcess":
        """Starts the server and returns once it reports its port; raises otherwise."""
        with open(self.record_path + ".err", "wb") as err:
            self.process = subprocess.Popen(
                [sys.executable, self.script, *self.args, "--record", self.record_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                start_new_session=True,
            )
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 256)
                if not chunk:
                    break
                line += chunk
        words = line.decode("ascii", errors="replace").split()
        if len(words) != 3 or words[0] != "ready":
            self.stop()
            raise RuntimeError(f"{self.what} did not start: {line!r}\n{self.errors()}")
        self.port = int(words[2])
        return self

    def stop(self) -> None:
        """Ends the server by its pid (bounded) and keeps its record file for received()."""
        if self.process is None:
            return
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=5)
        self.process.stdout.close()
        self.process = None

    def errors(self) -> str:
        """What the server wrote to its standard error (tracebacks of failed handlers)."""
        try:
            with open(self.record_path + ".err", encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def received(self) -> list[dict]:
        """Every event the server recorded so far, in arrival order (see its module)."""
        with open(self.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def cleanup(self) -> None:
        """Stops the server and deletes its record and error files."""
        self.stop()
        for path in (self.record_path, self.record_path + ".err"):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass

    def __enter__(self) -> "ServerProcess":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.cleanup()
