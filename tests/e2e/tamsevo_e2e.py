"""Shared plumbing of the end-to-end tests: arguments, running the binary, expected texts.

Every test script is run as `python3 SCRIPT --binary PATH --source REPO_ROOT [unittest args]`.
A binary whose name ends in ".exe" is the Windows build: it runs under Wine through
scripts/windows/wine-run.sh, inside the same namespaces.
The binary always runs in a fresh temporary working folder, with -d naming a server that the
test started on loopback; the only exception is run_in_resolver_namespace, which runs it without
-d inside a private mount namespace whose /etc/resolv.conf names loopback servers only. With
trust=BUNDLE the binary runs in a private mount namespace in which BUNDLE stands in for the
system's trust store (and /etc/resolv.conf names loopback only), so it trusts the test CA alone
without any change to the machine.
"""

from __future__ import annotations

import argparse
import base64
import dataclasses
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = ""
SOURCE = ""
LINUX_BINARY = ""  # the Linux build beside a Windows BINARY (the Windows pass); its folder
# holds the lab programs


def main() -> None:
    """Parses --binary and --source, makes the lab importable, then runs unittest."""
    global BINARY, SOURCE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    SOURCE = os.path.abspath(args.source)
    unittest.main(module="__main__", argv=[sys.argv[0], *rest])


def binary_command(binary: str | None = None, trust: str | None = None) -> list[str]:
    """The command that starts the binary (BINARY unless another is named): the Windows build
    through scripts/windows/wine-run.sh, whose Windows user also has the CAs that the trust
    bundle adds to the machine's store in its own Root store (Windows reads its trust store
    from there, whatever Wine copies from the bundle that stands in for the host's)."""
    binary = binary or BINARY
    if is_windows(binary):
        run = [os.path.join(SOURCE, "scripts", "windows", "wine-run.sh"), binary]
        added = added_authorities(trust) if trust is not None else None
        if added is not None:
            run = ["env", f"TAMSEVO_WINE_TRUST={added}", *run]
        return run
    return [binary]


PEM_CERTIFICATE = re.compile(r"-----BEGIN CERTIFICATE-----\r?\n(.+?)-----END CERTIFICATE-----",
                             re.S)


def added_authorities(bundle: str) -> str | None:
    """A PEM file beside bundle (made once) with the certificates of bundle that the machine's
    trust store lacks, the test CAs; None when it adds none."""
    added = bundle + ".added.pem"
    if os.path.exists(added):
        return added if os.path.getsize(added) else None
    with open(tlslab.SYSTEM_TRUST_STORE, encoding="ascii", errors="replace") as f:
        machine = {"".join(body.split()) for body in PEM_CERTIFICATE.findall(f.read())}
    with open(bundle, encoding="ascii", errors="replace") as f:
        bodies = PEM_CERTIFICATE.findall(f.read())
    text = "".join(f"-----BEGIN CERTIFICATE-----\n{body}-----END CERTIFICATE-----\n"
                   for body in bodies if "".join(body.split()) not in machine)
    with open(added + ".new", "w", encoding="ascii") as f:
        f.write(text)
    os.replace(added + ".new", added)
    return added if text else None


def lab_program(name: str) -> str:
    """A lab program (a Linux one) built beside the Linux binary."""
    return os.path.join(os.path.dirname(LINUX_BINARY or BINARY), name)


def is_windows(binary: str | None = None) -> bool:
    return (binary or BINARY).lower().endswith(".exe")


def children(pid: int) -> list[int]:
    """The pids of the processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def descendant_named(pid: int, name: str) -> int | None:
    """The first process below pid (breadth first) whose command name is name, or None."""
    queue = [pid]
    while queue:
        for child in children(queue.pop(0)):
            try:
                with open(f"/proc/{child}/comm", encoding="utf-8", errors="replace") as f:
                    if f.read().strip() == name[:15]:
                        return child
            except OSError:
                continue
            queue.append(child)
    return None


class WineRun(subprocess.Popen):
    """A run of the Windows build: the namespace's shell execs scripts/windows/wine-run.sh, which
    starts Wine's launcher, which starts the process named after the .exe. A signal goes to that
    process, where Wine turns SIGINT into the console's Ctrl+C event; once it has ended, to the
    process started here."""

    program = ""

    def send_signal(self, sig):
        pid = descendant_named(self.pid, self.program) if self.poll() is None else None
        if pid is None:
            super().send_signal(sig)
            return
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def lab_path() -> str:
    """The lab folder; known before main() from this file's place in the repository."""
    return os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
        __file__)))), "lab")


sys.path.insert(0, lab_path())

import dnslab  # noqa: E402
import fake_resolver  # noqa: E402
import sandbox  # noqa: E402
import tlslab  # noqa: E402

RUN_TIMEOUT = 600
WAIT_LIMIT = 60.0  # for a run started in the background to log what a test waits for

HEADER_RULE = "---------------------IPs FOUND---------------------"
NO_IPS = "\nNo IPs FOUND\n\n"
PROBE_PREFIX = "Reply with HTTPS RRTYPE: "
LOG_CREATED = re.compile(
    r"Log created at \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])? [+-]\d{4} \S+ "
    r"m=\+\d+\.\d{9}"
)
REQUEST = re.compile(r"Requesting with subnet '(\d+)\.(\d+)\.0\.0/16'")


@dataclasses.dataclass
class Run:
    args: list[str]
    status: int
    stdout: str
    stderr: str
    log: str | None  # logfile.log as text, None when it is no regular file
    cwd: str

    def lines(self) -> list[str]:
        """stdout split into lines (without the final empty piece after the last line feed)."""
        lines = self.stdout.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        return lines


def _finish(args: list[str], proc: subprocess.CompletedProcess, cwd: str) -> Run:
    path = os.path.join(cwd, "logfile.log")
    log = None
    if os.path.isfile(path):
        with open(path, "rb") as f:
            log = f.read().decode("utf-8", errors="replace")
    return Run(args, proc.returncode, proc.stdout.decode("utf-8", errors="replace"),
               proc.stderr.decode("utf-8", errors="replace"), log, cwd)


def _stamp_host(target: str) -> str:
    """The host a DNS stamp connects to: its server address, or for a DoH, DoT or DoQ stamp
    without one its provider name; "" when the stamp does not decode that far."""
    payload = target.split("://", 1)[-1]
    try:
        data = base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4))
    except ValueError:
        return ""
    if len(data) < 10 or len(data) < 10 + data[9]:
        return ""
    server = data[10 : 10 + data[9]].decode("latin-1")
    at = 10 + data[9]
    if not server and data[0] in (2, 3, 4):
        while at < len(data) and data[at] & 0x80:  # the hash list
            at += 1 + (data[at] & 0x7F)
        if at >= len(data):
            return ""
        at += 1 + (data[at] & 0x7F)
        if at >= len(data):
            return ""
        server = data[at + 1 : at + 1 + data[at]].decode("latin-1")
    return resolver_host(server) if server else ""


def resolver_host(target: str) -> str:
    """The host of a -d value: without scheme, user information, port, path, brackets and
    IPv6 zone; for a DNS stamp, the host it connects to."""
    if target.lower().startswith("sdns://"):
        return _stamp_host(target)
    rest = target.split("://", 1)[-1].split("/", 1)[0].split("?", 1)[0].rsplit("@", 1)[-1]
    if rest.startswith("["):
        return rest[1:].split("]", 1)[0].split("%", 1)[0]
    return rest.rsplit(":", 1)[0] if rest.count(":") == 1 else rest


def _require_loopback_resolver(args: list[str], hosts: dict[str, str] | None) -> None:
    """-d must name a loopback address, the name localhost (which the sandbox's resolver
    configuration keeps on loopback) or a name of the run's hosts file (loopback only)."""
    if "-d" not in args:
        raise AssertionError("the binary runs without -d only inside a resolver namespace")
    target = args[args.index("-d") + 1]
    host = resolver_host(target)
    allowed = ("127.0.0.1", "::1", "localhost", *(hosts or {}))
    if host not in allowed and _ascii_form(host) not in allowed:
        raise AssertionError(f"-d must name a loopback server, not {target!r}")


def _ascii_form(name: str) -> str | None:
    """The name with each non-ASCII label in its IDNA form (Python's IDNA 2003 codec), or None
    when it has none."""
    try:
        return ".".join(label if label.isascii() else label.encode("idna").decode("ascii")
                        for label in name.split("."))
    except UnicodeError:
        return None


def _command(args: list[str], cwd: str, trust: str | None,
             wrapper: list[str] | None = None,
             hosts: dict[str, str] | None = None, binary: str | None = None) -> list[str]:
    """The command line that runs the binary: always inside a private mount namespace whose
    resolv.conf names loopback only (so the host name localhost, or a stray argument that ends
    the options before -d, never leads to a query off loopback); with trust=BUNDLE, the bundle
    is the system's trust store there too; with hosts (name -> loopback address), /etc/hosts
    holds these names. A wrapper command (strace and its options, unshare) runs the binary
    inside the namespace, so it sees the bundle where the binary does."""
    _require_loopback_resolver(args, hosts)
    conf = sandbox.write_resolv_conf(cwd)
    hosts_file = sandbox.write_hosts(cwd, hosts) if hosts else None
    return sandbox.command([*(wrapper or []), *binary_command(binary, trust), *args], conf,
                           trust, hosts_file)


class WorkFolder:
    """A temporary working folder for one run of the binary, removed at the end."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tamsevo-e2e-")

    def __enter__(self) -> str:
        return self.path

    def __exit__(self, *exc) -> None:
        shutil.rmtree(self.path, ignore_errors=True)


def run_tamsevo(args: list[str], cwd: str, timeout: float = RUN_TIMEOUT,
                trust: str | None = None, wrapper: list[str] | None = None,
                hosts: dict[str, str] | None = None, binary: str | None = None) -> Run:
    """Runs the binary (BINARY unless another is named) to its end in cwd and collects what it
    wrote; with trust, a CA bundle file that replaces the system's trust store for this run
    alone; with wrapper, under that command; with hosts, names that /etc/hosts maps to loopback
    addresses for this run alone."""
    proc = subprocess.run(_command(args, cwd, trust, wrapper, hosts, binary), cwd=cwd,
                          stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return _finish(args, proc, cwd)


def start_tamsevo(args: list[str], cwd: str, trust: str | None = None,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, binary: str | None = None,
                  **popen) -> subprocess.Popen:
    """Starts the binary (BINARY unless another is named) without waiting (for signal and
    console tests); the caller ends it. The signals go to the namespace's shell, which execs
    the binary, so to the binary itself; for the Windows build, to the process Wine runs it in
    (WineRun). stdout, stderr and further Popen arguments are handed to Popen."""
    kind = subprocess.Popen
    if is_windows(binary):
        kind = type("WineRun", (WineRun,), {"program": os.path.basename(binary or BINARY)})
    return kind(_command(args, cwd, trust, binary=binary), cwd=cwd, stdin=subprocess.DEVNULL,
                stdout=stdout, stderr=stderr, **popen)


def map_resolver_options(args: list[str]) -> list[str]:
    """The values of the -R/--resolver options in a tamsevo-map command line, in every spelling
    the option parser takes (-R X, -RX, --resolver X, --resolver=X)."""
    values = []
    for i, arg in enumerate(args):
        if arg in ("-R", "--resolver"):
            values.append(args[i + 1] if i + 1 < len(args) else "")
        elif arg.startswith("--resolver="):
            values.append(arg.split("=", 1)[1])
        elif arg.startswith("-R") and len(arg) > 2:
            values.append(arg[2:])
    return values


def _map_command(args: list[str], resolver: str | None, cwd: str, trust: str | None,
                 binary: str | None = None, wrapper: list[str] | None = None,
                 resolv_conf: str = sandbox.LOOPBACK_RESOLV_CONF) -> list[str]:
    """The command line of a tamsevo-map run: options and domain in args, then the resolver,
    which must name a loopback server (without one, the resolv.conf of the namespace, which
    names loopback alone, is read), always inside the private mount namespace of the sandbox.
    Every -R/--resolver value in args must name a loopback server too."""
    for target in [*map_resolver_options(args), *([resolver] if resolver is not None else [])]:
        host = resolver_host(target)
        if host not in ("127.0.0.1", "::1", "localhost"):
            raise AssertionError(f"the resolver must be a loopback server, not {target!r}")
    conf = sandbox.write_resolv_conf(cwd, resolv_conf)
    tail = [resolver] if resolver is not None else []
    return sandbox.command([*(wrapper or []), *binary_command(binary, trust), *args, *tail],
                           conf, trust)


def run_map(args: list[str], resolver: str | None, cwd: str, timeout: float = RUN_TIMEOUT,
            trust: str | None = None, binary: str | None = None,
            wrapper: list[str] | None = None,
            resolv_conf: str = sandbox.LOOPBACK_RESOLV_CONF) -> Run:
    """Runs tamsevo-map (BINARY unless another is named) to its end in cwd: args (options and
    the domain) and then the resolver; with trust, a CA bundle in place of the system's; with
    wrapper, under that command inside the namespace; with resolv_conf (loopback servers
    only), the namespace's /etc/resolv.conf."""
    proc = subprocess.run(_map_command(args, resolver, cwd, trust, binary, wrapper, resolv_conf),
                          cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return _finish([*args, *([resolver] if resolver else [])], proc, cwd)


def start_map(args: list[str], resolver: str | None, cwd: str, trust: str | None = None,
              stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen) -> subprocess.Popen:
    """Starts tamsevo-map as run_map would, without waiting; the caller ends it (signals reach
    the program itself, which the namespace's shell execs)."""
    return subprocess.Popen(_map_command(args, resolver, cwd, trust), cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, **popen)


def read_log(cwd: str) -> str | None:
    """logfile.log of a run in cwd as text; None when it is no regular file."""
    path = os.path.join(cwd, "logfile.log")
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return f.read().decode("utf-8", errors="replace")


def collect(args: list[str], proc: subprocess.Popen, cwd: str, timeout: float) -> Run:
    """Waits (bounded) for a process from start_tamsevo and collects what it wrote (nothing from
    a stream that it was not given as a pipe)."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate(timeout=10)
        raise AssertionError(f"tamsevo did not end within {timeout} s")
    return _finish(args, subprocess.CompletedProcess(proc.args, proc.returncode, out or b"",
                                                     err or b""), cwd)


def wait_for_log(cwd: str, proc: subprocess.Popen, text: str, count: int = 1,
                 limit: float = WAIT_LIMIT) -> None:
    """Waits (bounded) until the log file of the run in cwd holds text count times; fails when
    the run ends first or the limit passes."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and proc.poll() is None:
        if (read_log(cwd) or "").count(text) >= count:
            return
        time.sleep(0.05)
    raise AssertionError(f"the log never showed {text!r}")


def interrupt_after_probe(args: list[str], proc: subprocess.Popen, cwd: str,
                          limit: float = WAIT_LIMIT) -> Run:
    """Waits until the probe of the run started as proc is over (the sweep's first request is
    logged), interrupts the run, whose lookups would each wait as long again, and collects it."""
    try:
        wait_for_log(cwd, proc, "\nRequesting with subnet '", limit=limit)
        proc.send_signal(signal.SIGINT)
    except BaseException:
        proc.kill()
        proc.communicate(timeout=limit)
        raise
    return collect(args, proc, cwd, limit)


def run_in_resolver_namespace(resolv_conf: str, args: list[str], cwd: str,
                              timeout: float = RUN_TIMEOUT, binary: str | None = None) -> Run:
    """Runs the binary WITHOUT -d in a private mount namespace whose /etc/resolv.conf is a file
    with the given text, so the system resolvers it finds are the ones the test names."""
    if "-d" in args:
        raise AssertionError("this runner is for the system-resolver path")
    conf = sandbox.write_resolv_conf(cwd, resolv_conf)
    proc = subprocess.run(sandbox.command([*binary_command(binary), *args], conf), cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return _finish(args, proc, cwd)


def start_with_resolv_conf(resolv_conf: str, args: list[str], cwd: str) -> subprocess.Popen:
    """Starts the binary (the caller ends it) in a private mount namespace whose
    /etc/resolv.conf is a file with the given text, which must name loopback servers only: for
    a -d host name that the test's own server on loopback is asked to resolve."""
    conf = sandbox.write_resolv_conf(cwd, resolv_conf)
    return subprocess.Popen(sandbox.command([*binary_command(), *args], conf), cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def go_quote(text: str) -> str:
    """A double-quoted literal with backslash escapes, as the argument line prints it (ASCII)."""
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif " " <= ch <= "~":
            out.append(ch)
        else:
            out.append(f"\\x{ord(ch):02x}")
    out.append('"')
    return "".join(out)


def startup_lines(args: list[str]) -> list[str]:
    """The lines after "Log created at ...": name and version, arguments, "Init completed"."""
    quoted = " ".join(go_quote(a) for a in args)
    return ["Tamsevo v0.1", "", f"Command-line arguments: [{quoted}]", "", "Init completed"]


def requesting_lines() -> list[str]:
    return [f"Requesting with subnet '{dnslab.subnet_text(a, b)}'" for a, b in dnslab.GRID]


def report_text(addresses: list[str], ech: bool) -> str:
    """The report as the run log shows it."""
    if not addresses:
        return NO_IPS
    body = "".join(f"{a}\n" for a in addresses)
    return f"\n{HEADER_RULE}\n\n{body}\nECH: {'true' if ech else 'false'}\n\n"


def https_probe_json(name: str, msg_id: int) -> str:
    """The probe's JSON text for a name of the lab whose HTTPS record is in the zone itself."""
    record = dnslab.HTTPS_RECORDS[name]
    value = [{"Alpn": record.alpn}]
    if record.ech is not None:
        value.append({"ECH": dnslab.ECH_BASE64})
    answer = {
        "Hdr": {"Name": f"{name}.", "Rrtype": 65, "Class": 1, "Ttl": record.ttl,
                "Rdlength": len(record.rdata())},
        "Priority": record.priority,
        "Target": record.target,
        "Value": value,
    }
    message = {
        "Id": msg_id, "Response": True, "Opcode": 0, "Authoritative": True, "Truncated": False,
        "RecursionDesired": True, "RecursionAvailable": False, "Zero": False,
        "AuthenticatedData": False, "CheckingDisabled": False, "Rcode": 0,
        "Question": [{"Name": f"{name}.", "Qtype": 65, "Qclass": 1}],
        "Answer": [answer], "Ns": None, "Extra": None,
    }
    return json.dumps(message, separators=(",", ":"))


def probe_json(line: str) -> dict:
    """The JSON object of a "Reply with HTTPS RRTYPE: ..." line."""
    if not line.startswith(PROBE_PREFIX):
        raise AssertionError(f"not a probe line: {line!r}")
    return json.loads(line[len(PROBE_PREFIX):])


class Labs:
    """The lab servers of one test class and their temporary folder: each server started through
    start() is stopped, the last one first, and the folder removed when the class ends."""

    def __init__(self, prefix: str):
        self.folder = tempfile.mkdtemp(prefix=prefix)
        self._servers = []

    def start(self, server):
        """Starts the server and keeps it for stop(); gives the server."""
        server.start()
        self._servers.append(server)
        return server

    def stop(self) -> None:
        for server in reversed(self._servers):
            server.stop()
        self._servers.clear()
        shutil.rmtree(self.folder, ignore_errors=True)


class TamsevoCase(unittest.TestCase):
    """Assertions over a run's texts shared by the scripts."""

    maxDiff = 4000

    def assertStartup(self, run: Run) -> list[str]:
        """Checks the six start-up lines; gives the lines after them."""
        lines = run.lines()
        self.assertGreaterEqual(len(lines), 6, run.stdout[:2000])
        self.assertRegex(lines[0], "^" + LOG_CREATED.pattern + "$")
        self.assertEqual(lines[1:6], startup_lines(run.args))
        return lines[6:]

    def assertLogMirrorsStdout(self, run: Run) -> None:
        self.assertIsNotNone(run.log, "logfile.log missing or not a regular file")
        self.assertEqual(run.log, run.stdout)

    def assertCollection(self, lines: list[str], per_batch: list[list[str]]) -> None:
        """Checks the collection's lines: each batch's answer texts (in any order within the
        batch, since lookups finish in any order), each repeat followed by "Duplicate found!"."""
        seen = set()
        texts = []
        i = 0
        while i < len(lines):
            text = lines[i]
            texts.append(text)
            i += 1
            if text in seen:
                self.assertLess(i, len(lines), f"no 'Duplicate found!' after repeated {text!r}")
                self.assertEqual(lines[i], "Duplicate found!", f"after repeated {text!r}")
                i += 1
            else:
                seen.add(text)
        self.assertEqual(len(texts), sum(len(b) for b in per_batch), "number of answer lines")
        start = 0
        for batch, expected in zip(dnslab.GRID_OCTETS, per_batch):
            got = texts[start : start + len(expected)]
            start += len(expected)
            self.assertEqual(sorted(got), sorted(expected), f"answers of batch {batch}.x.0.0/16")

    def assertSweepRun(self, run: Run, name: str, version: int, ech: bool,
                       exact_probe: bool = False) -> None:
        """Checks a complete run against the Knot lab with no failures: start-up, probe line
        (its whole JSON text when exact_probe), the 676 requests in grid order, the collection
        and the exact report."""
        self.assertEqual(run.stderr, "")
        self.assertEqual(run.status, 0, run.stdout[-3000:])
        self.assertLogMirrorsStdout(run)
        rest = self.assertStartup(run)
        self.assertTrue(rest and rest[0].startswith(PROBE_PREFIX), rest[:1])
        if exact_probe:
            msg_id = probe_json(rest[0])["Id"]
            self.assertEqual(rest[0], PROBE_PREFIX + https_probe_json(name, msg_id))
        self.assertEqual(("\"ECH\"" in rest[0]), ech)
        self.assertEqual(rest[1 : 1 + len(dnslab.GRID)], requesting_lines())
        expected = dnslab.expected_report(name, version)
        report = report_text(expected, ech)
        self.assertTrue(run.stdout.endswith(report), run.stdout[-1500:])
        tail = run.stdout[: len(run.stdout) - len(report)].split("\n")
        collection = tail[7 + len(dnslab.GRID) : -1]
        if version in (4, 6):
            per_batch = [[t for b in dnslab.GRID_OCTETS
                          for t in dnslab.expected_answers(name, version, a, b)]
                         for a in dnslab.GRID_OCTETS]
        else:
            per_batch = [[] for _ in dnslab.GRID_OCTETS]
        self.assertCollection(collection, per_batch)


class LabCase(TamsevoCase):
    """A test class over lab servers: setUpClass makes cls.labs (a Labs whose folder has the
    prefix LAB_PREFIX) and hands it to start_labs, which starts the class's servers through it;
    when that fails, or when the class ends, every server started so far is stopped."""

    LAB_PREFIX = "tamsevo-lab-"
    labs: Labs

    @classmethod
    def start_labs(cls, labs: Labs) -> None:
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.labs = Labs(cls.LAB_PREFIX)
        try:
            cls.start_labs(cls.labs)
        except BaseException:
            cls.labs.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.labs.stop()


class KnotLabCase(LabCase):
    """Knot and the test certificates (certs, in folder) for a whole class, and the checks of a
    sweep against them: every lookup answered, or every lookup failed."""

    LOOKUPS = 1 + len(dnslab.GRID)  # the probe and one per subnet
    FAILURE = "can't make DNS request (attempts left 0): "

    @classmethod
    def start_labs(cls, labs: Labs) -> None:
        cls.folder = labs.folder
        cls.certs = tlslab.make_certificates(labs.folder)
        cls.knot = labs.start(dnslab.KnotLab())

    def assertReport(self, run: Run) -> None:
        """A complete run whose report equals the one of plain DNS, every lookup answered."""
        self.assertEqual(run.status, 0, run.stdout[-2000:] + run.stderr)
        self.assertLogMirrorsStdout(run)
        self.assertTrue(run.stdout.endswith(report_text(
            dnslab.expected_report(dnslab.WWW, 4), True)), run.stdout[-1500:])
        self.assertNotIn(self.FAILURE, run.stdout)

    def assertEveryLookupFails(self, run: Run, pattern: str) -> None:
        """Every lookup's last attempt fails with pattern (a regular expression)."""
        self.assertEqual(run.status, 0, run.stdout[-2000:] + run.stderr)
        self.assertTrue(run.stdout.endswith("\n" + NO_IPS), run.stdout[-1500:])
        failures = [l for l in run.lines() if l.startswith(self.FAILURE)]
        self.assertEqual(len(failures), self.LOOKUPS, failures[:3] or run.stdout[-1500:])
        for line in failures:
            self.assertRegex(line, "^" + re.escape(self.FAILURE) + pattern + "$")
