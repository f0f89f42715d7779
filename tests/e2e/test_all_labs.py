"""lab/all_labs.py, the lab that `scripts/demo.sh --all` starts: every server comes up on
loopback, the printed addresses and sandbox command work with the tool, and an interrupt stops
every server it started."""

import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import tamsevo_e2e as e2e
from tamsevo_e2e import dnslab

START_LIMIT = 180.0  # for every lab server to come up on a busy machine
STOP_LIMIT = 60.0
ROW = re.compile(r"^(.+?)\s+-d (\S+)$")


def read_announcement(stream, limit: float) -> list[str]:
    """The lines the lab prints up to its "Ctrl+C ..." line, or up to its end or the limit."""
    text = b""
    deadline = time.monotonic() + limit
    while b"\nCtrl+C" not in text and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.5)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            text += chunk
    return text.decode("utf-8", errors="replace").splitlines()


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class AllLabsTest(e2e.TamsevoCase):
    def test_serves_every_transport_and_stops_everything_on_interrupt(self):
        folder = tempfile.mkdtemp(prefix="tamsevo-all-labs-")
        self.addCleanup(shutil.rmtree, folder, True)
        doq_server = os.path.join(os.path.dirname(e2e.BINARY), "tamsevo_doq_server")
        script = os.path.join(e2e.lab_path(), "all_labs.py")
        errors = os.path.join(folder, "lab.err")
        with open(errors, "wb") as err:
            lab = subprocess.Popen(
                [sys.executable, script, "serve", "--dir", os.path.join(folder, "lab"),
                 "--binary", e2e.BINARY, "--doq-server", doq_server, "--seconds", "900"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        try:
            lines = read_announcement(lab.stdout, START_LIMIT)
            if not (lines and lines[-1].startswith("Ctrl+C")):
                with open(errors, encoding="utf-8", errors="replace") as f:
                    self.fail("\n".join(lines) + "\n" + f.read())
            servers = e2e.children(lab.pid)
            rows = dict(m.groups() for m in map(ROW.match, lines) if m)
            trust = next(l.split()[1] for l in lines if l.startswith("trust: "))
            command = shlex.split(next(l for l in lines if "sandbox.py" in l))
            expected = dnslab.expected_report(dnslab.WWW, 4)

            # The printed command as it stands, then two encrypted transports through the
            # tests' own sandbox with the printed trust bundle.
            self.assertEqual(command[-2:], ["-d", rows["UDP (Knot)"]])
            with e2e.WorkFolder() as cwd:
                run = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=e2e.RUN_TIMEOUT)
            self.assertEqual(run.returncode, 0, run.stdout[-2000:] + run.stderr)
            self.assertTrue(run.stdout.endswith(e2e.report_text(expected, True)),
                            run.stdout[-1500:])
            for name in ("HTTP/3 (caddy)", "DNSCrypt stamp (dnsdist)"):
                with self.subTest(transport=name), e2e.WorkFolder() as cwd:
                    args = ["-u", dnslab.WWW, "-p", "0", "-d", rows[name]]
                    self.assertSweepRun(e2e.run_tamsevo(args, cwd, trust=trust), dnslab.WWW, 4,
                                        ech=True)
            for name in ("DoT (dnsdist)", "DoH h2/h1.1 (dnsdist)", "DoT stamp, certificate pinned",
                         "DoH stamp, certificate pinned", "HTTP/3 with basic auth (caddy)"):
                self.assertIn(name, rows)
            if os.access(doq_server, os.X_OK):
                self.assertIn("DoQ (ngtcp2 lab server)", rows)
        finally:
            lab.send_signal(signal.SIGINT)
            try:
                status = lab.wait(timeout=STOP_LIMIT)
            finally:
                if lab.poll() is None:
                    lab.kill()
                    lab.wait()
                lab.stdout.close()
        self.assertEqual(status, 0)
        # knotd, two dnsdist, caddy and the DoQ server(s): each stopped by its pid.
        self.assertGreaterEqual(len(servers), 4, servers)
        self.assertEqual([pid for pid in servers if alive(pid)], [])


if __name__ == "__main__":
    e2e.main()
