"""lab/all_labs.py, the lab that `scripts/demo.sh --all` starts: every server comes up on
loopback, the printed addresses, sandbox command and tamsevo-map commands work as printed, the
README's tamsevo-map examples run against it as written and show what it prints, and an
interrupt stops every server it started."""

import csv
import io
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

import all_labs  # noqa: E402  (the lab folder is on the path through tamsevo_e2e)

START_LIMIT = 180.0  # for every lab server to come up on a busy machine
STOP_LIMIT = 60.0
ROW = re.compile(r"^(.+?)\s+-d (\S+)$")
MAP_LINE = re.compile(r"^  (python3 \S+/sandbox\.py .*/tamsevo-map .*)  # (.+)$")
README_SECTION = "## tamsevo-map: which client network gets which answer"


def map_binary() -> str:
    """tamsevo-map, built beside the binary, which the lab's map commands run."""
    return os.path.join(os.path.dirname(e2e.BINARY), "tamsevo-map")


def map_records(text: str) -> list[dict]:
    """CSV records as dictionaries of texts, by the header's field names."""
    rows = list(csv.reader(io.StringIO(text, newline="")))
    return [dict(zip(rows[0], row)) for row in rows[1:]]


def without_ms(line: str) -> str:
    """A record line (JSON or CSV) with its time taken, which differs from run to run, blanked."""
    if line.startswith("{"):
        return re.sub(r'"ms":\d+', '"ms":_', line)
    fields = line.split(",")
    if len(fields) == 18 and fields[15].isdigit():
        fields[15] = "_"
    return ",".join(fields)


def readme_section() -> list[str]:
    """The lines of the README's tamsevo-map section."""
    with open(os.path.join(e2e.SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index(README_SECTION)
    end = text.find("\n## ", start)
    return text[start:end if end >= 0 else len(text)].splitlines()


def readme_examples(lines: list[str]) -> list[tuple[str, list[str] | None]]:
    """The commands of a README section with what they are shown to print: each line of a
    ```sh block (None: nothing shown), and each "$ " line of another block with the lines after
    it up to the next "$ " line or the block's end ("…" stands for lines left out)."""
    examples = []
    fence = None
    for line in lines:
        if line.startswith("```"):
            fence = None if fence is not None else line[3:]
            continue
        if fence == "sh" and line.strip():
            examples.append((line, None))
        elif fence is not None and line.startswith("$ "):
            examples.append((line[2:], []))
        elif fence is not None and examples and examples[-1][1] is not None:
            examples[-1][1].append(line)
    return examples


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
            if os.access(map_binary(), os.X_OK):
                self.check_map_lines(lines, rows)
                self.check_readme(lines, os.path.join(folder, "lab"),
                                  rows["UDP (Knot)"].rsplit(":", 1)[1])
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

    def check_map_lines(self, lines: list[str], rows: dict[str, str]) -> None:
        """A tamsevo-map line for each transport the lab serves, and a few of them, run exactly
        as printed, map the lab's answers."""
        maps = dict(reversed(m.groups()) for m in map(MAP_LINE.match, lines) if m)
        self.assertEqual(list(maps), [name for name in all_labs.MAP_ROWS if name in rows])
        for name in ("UDP (Knot)", "DoT (dnsdist)", "DoH h2/h1.1 (dnsdist)"):
            with self.subTest(map=name), e2e.WorkFolder() as cwd:
                command = shlex.split(maps[name], comments=True)
                self.assertEqual(command[-1], rows[name])
                run = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=e2e.RUN_TIMEOUT)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                records = map_records(run.stdout)
                self.assertEqual([r["subnet"] for r in records],
                                 [f"{a}.0.0.0/8" for a in range(64)])
                for record in records:
                    answers, scope, _ = dnslab.map_expected(record["subnet"])
                    self.assertEqual((record["answers"], record["scope"], record["error"]),
                                     (" ".join(answers), str(scope), ""), record)

    def check_readme(self, lines: list[str], lab_folder: str, knot_port: str) -> None:
        """The README's sample of what the lab prints is what it prints (its folders and ports
        aside, "…" in the sample), and every tamsevo-map example of the README runs as written
        against this lab (its Knot port for 5300, a work folder for /tmp) and prints what the
        README shows, the time taken aside."""
        # The printed lines as `scripts/demo.sh --all` would print them from a build in build/.
        printed = [line.replace(f":{knot_port}", ":5300")
                   .replace(lab_folder + "/", "/tmp/tamsevo-demo.…/")
                   .replace(os.path.dirname(e2e.BINARY) + "/", "/…/build/")
                   .replace(e2e.lab_path() + "/", "/…/lab/") for line in lines]
        with open(os.path.join(e2e.SOURCE, "README.md"), encoding="utf-8") as f:
            samples = [l for l in f.read().splitlines() if l.startswith("  python3 /…/lab/")]
        self.assertGreaterEqual(len(samples), 4, "the README shows no sample of the lab's lines")
        for sample in samples:
            pattern = re.escape(sample).replace("…", "[^ ]*")
            self.assertTrue(any(re.fullmatch(pattern, line) for line in printed), sample)

        examples = readme_examples(readme_section())
        self.assertGreaterEqual(len(examples), 5)
        with e2e.WorkFolder() as cwd:
            for command, shown in examples:
                with self.subTest(example=command):
                    # Every run of the program in the README goes through the sandbox.
                    self.assertRegex(command, r"^(python3 lab/sandbox\.py .*-- build/tamsevo-map "
                                              r"|printf )")
                    script = (command.replace("python3 lab/sandbox.py",
                                              f"{shlex.quote(sys.executable)} "
                                              f"{shlex.quote(e2e.lab_path())}/sandbox.py")
                              .replace("build/tamsevo-map", shlex.quote(map_binary()))
                              .replace(":5300", f":{knot_port}")
                              .replace("/tmp/", cwd + "/"))
                    run = subprocess.run(["bash", "-c", script], cwd=cwd,
                                         stdin=subprocess.DEVNULL, capture_output=True,
                                         text=True, timeout=e2e.RUN_TIMEOUT)
                    self.assertEqual(run.returncode, 0, script + run.stderr)
                    # Standard error holds only the summaries of a run done.
                    for line in run.stderr.splitlines():
                        self.assertRegex(line, r"^tamsevo-map: (\S+ and \S+: \d+ subnets "
                                               r"compared, \d+ agree, \d+ differ|\d+ scope "
                                               r"claims checked, \d+ broken)$", script)
                    if command.startswith("printf "):
                        continue
                    args = shlex.split(script, comments=True)
                    files = [args[i + 1] for i, a in enumerate(args[:-1])
                             if a in ("-o", "--svg", "--html")]
                    for path in files:
                        self.assertGreater(os.path.getsize(path), 0, script)
                    if "-o" not in args:
                        self.assertTrue(run.stdout, script)
                    if shown is None:
                        continue
                    # The records name the resolver: the lab's port reads as the README's.
                    got = [without_ms(l).replace(f":{knot_port}", ":5300")
                           for l in run.stdout.splitlines()]
                    if "…" in shown:
                        for line in shown:
                            if line != "…":
                                self.assertIn(without_ms(line), got, script)
                    else:
                        self.assertEqual(got, [without_ms(l) for l in shown], script)


if __name__ == "__main__":
    e2e.main()
