#!/usr/bin/env python3
"""The manual page renders cleanly, the install rule puts the binary and the page in place, and
the Debian package holds both with its library dependencies worked out.

    python3 tests/install/test_install.py --source DIR --build DIR
"""

from __future__ import annotations

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = ""
BUILD = ""


def run(args: list[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          **kwargs)


def run_sandboxed(args: list[str]) -> subprocess.CompletedProcess:
    """A run of one of our programs, in the sandbox whose resolv.conf names loopback only."""
    return run([sys.executable, os.path.join(SOURCE, "lab", "sandbox.py"), "--", *args])


def manual_text(page: str) -> str:
    """The manual page as man shows it on an 80-column terminal."""
    shown = run(["man", "-l", page], env={**os.environ, "MANWIDTH": "80", "MANPAGER": "cat"})
    if shown.returncode != 0:
        raise AssertionError(shown.stderr)
    return shown.stdout


def manual_section(text: str, heading: str) -> list[str]:
    """The lines of a rendered manual's section, up to the next heading."""
    lines = text.splitlines()
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines)) if lines[i][:1].strip()), len(lines))
    return lines[start:end]


def help_section(text: str, heading: str) -> list[str]:
    """The lines of a --help text from the heading's line up to the next empty line."""
    lines = text.splitlines()
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines)) if not lines[i].strip()), len(lines))
    return lines[start:end]


def option_pairs(lines: list[str], indent: int, separator: str) -> set[tuple[str, str]]:
    """The (short, long) names of the options that start lines at indent ("" for no short
    name), the short one before the separator: "-t,--type" in --help, "-t, --type" in man."""
    pattern = re.compile(rf"^ {{{indent}}}(?:(-[^-\s]){re.escape(separator)})?(--[a-z][a-z-]*)")
    return {(m.group(1) or "", m.group(2)) for m in map(pattern.match, lines) if m}


class InstallTest(unittest.TestCase):
    def test_manual_page_renders_without_warnings(self):
        page = os.path.join(SOURCE, "doc", "tamsevo.1")
        groff = run(["groff", "-man", "-ww", "-z", page])
        self.assertEqual((groff.returncode, groff.stdout, groff.stderr), (0, "", ""))
        shown = run(["man", "-l", page], env={**os.environ, "MANWIDTH": "80", "MANPAGER": "cat"})
        self.assertEqual(shown.returncode, 0, shown.stderr)
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "RESOLVER ADDRESSES",
                        "FILES", "EXIT STATUS", "EXAMPLES", "SEE ALSO"):
            self.assertIn("\n" + heading + "\n", shown.stdout)
        # Every option of the program is described.
        for option in ("-u domain", "-d resolver", "-v version", "-t seconds", "-p milliseconds",
                       "-r retries", "-s", "-q", "-?"):
            self.assertIn("\n       " + option, shown.stdout)

    def test_map_manual_page_renders_without_warnings(self):
        page = os.path.join(SOURCE, "doc", "tamsevo-map.1")
        groff = run(["groff", "-man", "-ww", "-z", page])
        self.assertEqual((groff.returncode, groff.stdout, groff.stderr), (0, "", ""))
        shown = run(["man", "-l", page], env={**os.environ, "MANWIDTH": "80", "MANPAGER": "cat"})
        self.assertEqual(shown.returncode, 0, shown.stderr)
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "RECORDS", "EXIT STATUS",
                        "EXAMPLES", "SEE ALSO"):
            self.assertIn("\n" + heading + "\n", shown.stdout)
        # Every option of the program is described.
        help_text = run_sandboxed([os.path.join(BUILD, "tamsevo-map"), "--help"]).stdout
        for option in ("-t, --type", "-g, --grid", "-f, --format", "-o, --output", "--svg",
                       "--html", "-r, --rate", "-j, --parallel", "--timeout", "--retries",
                       "-k, --insecure", "--prune", "-q, --quiet", "-v, --verbose", "-h, --help",
                       "--version"):
            self.assertIn("\n       " + option, shown.stdout)
            self.assertIn(option.split(", ")[-1], help_text)

    def test_map_help_and_manual_page_agree(self):
        help_text = run_sandboxed([os.path.join(BUILD, "tamsevo-map"), "--help"])
        self.assertEqual(help_text.returncode, 0, help_text.stderr)
        shown = manual_text(os.path.join(SOURCE, "doc", "tamsevo-map.1"))
        # The same options, each with the same short name.
        in_help = option_pairs(help_section(help_text.stdout, "Options:"), 2, ",")
        in_manual = option_pairs(manual_section(shown, "OPTIONS"), 7, ", ")
        self.assertIn(("", "--keep-going"), in_help)
        self.assertEqual(in_help, in_manual)
        # The same exit statuses, and the same rule for giving up.
        statuses = re.compile(r"^ {2}(\d) {2}|^ {7}(\d) {6}")
        exits_help = help_section(help_text.stdout, "Exit status:")
        exits_manual = manual_section(shown, "EXIT STATUS")
        self.assertEqual([m.group(1) for m in map(statuses.match, exits_help) if m],
                         ["0", "1", "2", "3"])
        self.assertEqual([m.group(2) for m in map(statuses.match, exits_manual) if m],
                         ["0", "1", "2", "3"])
        for text in (exits_help, exits_manual):
            words = " ".join(" ".join(text).split())
            self.assertIn("the first 32 lookups", words)
            self.assertIn("--keep-going asks every subnet all the same", words)

    def test_install_rule(self):
        prefix = tempfile.mkdtemp(prefix="tamsevo-install-")
        self.addCleanup(shutil.rmtree, prefix, ignore_errors=True)
        done = run(["cmake", "--install", BUILD, "--prefix", prefix])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        binary = os.path.join(prefix, "bin", "tamsevo")
        self.assertTrue(os.access(binary, os.X_OK))
        with open(os.path.join(prefix, "share", "man", "man1", "tamsevo.1"), "rb") as f, \
                open(os.path.join(SOURCE, "doc", "tamsevo.1"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        # The installed binary is the program: -h prints the usage message and exits with 0.
        usage = run([binary, "-h"])
        self.assertEqual(usage.returncode, 0)
        self.assertTrue(usage.stderr.startswith(f"Usage of {binary}:\n"), usage.stderr)
        map_binary = os.path.join(prefix, "bin", "tamsevo-map")
        with open(os.path.join(prefix, "share", "man", "man1", "tamsevo-map.1"), "rb") as f, \
                open(os.path.join(SOURCE, "doc", "tamsevo-map.1"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        version = run_sandboxed([map_binary, "--version"])
        self.assertEqual((version.returncode, version.stdout), (0, "tamsevo-map v0.1\n"))

    def test_debian_package(self):
        folder = tempfile.mkdtemp(prefix="tamsevo-deb-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        built = run(["bash", os.path.join(SOURCE, "scripts", "package.sh")],
                    env={**os.environ, "TAMSEVO_DEB_DIR": folder, "TAMSEVO_SKIP_DEPS": "1"})
        self.assertEqual(built.returncode, 0, built.stderr[-3000:])
        # The package's Release build, with the project's own flags, prints no compiler warning.
        self.assertEqual([l for l in built.stderr.splitlines() if ": warning: " in l], [])
        debs = glob.glob(os.path.join(folder, "tamsevo_*_*.deb"))
        self.assertEqual(len(debs), 1, debs)
        deb = debs[0]
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(deb), f"tamsevo_0.1_{arch}.deb")

        info = run(["dpkg-deb", "--field", deb, "Depends", "Maintainer", "Description"])
        self.assertEqual(info.returncode, 0, info.stderr)
        depends = next(l for l in info.stdout.splitlines() if l.startswith("Depends: "))
        # dpkg-shlibdeps names every library the binary links: TLS, HTTP/2 (DNS over HTTPS),
        # QUIC and HTTP/3, DNSCrypt's cryptography and IDNA.
        for library in (r"libgnutls30", r"libnghttp2-\d+", r"libngtcp2-\d+",
                        r"libngtcp2-crypto-gnutls\d+", r"libnghttp3-\d+", r"libsodium\d+",
                        r"libidn2-\d+"):
            self.assertRegex(depends, rf"(^|[ ,]){library} \(>= ")
        self.assertIn("Maintainer: ", info.stdout)
        self.assertIn("Description: ", info.stdout)

        contents = run(["dpkg-deb", "--contents", deb])
        self.assertEqual(contents.returncode, 0, contents.stderr)
        paths = [line.split()[-1] for line in contents.stdout.splitlines()]
        for path in ("./usr/bin/tamsevo", "./usr/share/man/man1/tamsevo.1.gz",
                     "./usr/bin/tamsevo-map", "./usr/share/man/man1/tamsevo-map.1.gz",
                     "./usr/share/doc/tamsevo/copyright", "./usr/share/doc/tamsevo/changelog.gz"):
            self.assertIn(path, paths)

        if shutil.which("lintian"):
            lint = run(["lintian", "--no-tag-display-limit", deb])
            errors = [l for l in lint.stdout.splitlines() if l.startswith("E: ")]
            self.assertEqual(errors, [], lint.stdout)


def main() -> None:
    global SOURCE, BUILD
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    SOURCE = os.path.abspath(args.source)
    BUILD = os.path.abspath(args.build)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
