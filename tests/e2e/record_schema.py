"""Checks tamsevo-map records against doc/tamsevo-map-record.schema.json with Debian's
python3-jsonschema.

The tests may run under another Python than Debian's (a python3 earlier on the PATH), whose
packages are not the ones scripts/install-deps.sh installs: the check always runs in Debian's
interpreter, this file run as a script there. It reads a JSON list of records on standard input
and writes a JSON list of error texts, one per invalid record ("record N: path: message"), after
checking that the schema itself is a valid draft 2020-12 schema.

    errors = record_schema.errors(records)     # [] when every record is valid
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

SCHEMA = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), "doc", "tamsevo-map-record.schema.json")
DEBIAN_PYTHON = "/usr/bin/python3"
LIMIT = 120.0


def errors(records: list[dict]) -> list[str]:
    """The schema's complaints about records (a list of parsed records), [] when all are valid."""
    try:
        done = subprocess.run([DEBIAN_PYTHON, os.path.abspath(__file__)],
                              input=json.dumps(records).encode("utf-8"), capture_output=True,
                              timeout=LIMIT)
    except FileNotFoundError as e:
        raise AssertionError(f"{DEBIAN_PYTHON} is missing: bash scripts/install-deps.sh") from e
    if done.returncode != 0:
        raise AssertionError("the schema check did not run (bash scripts/install-deps.sh "
                             "installs python3-jsonschema):\n"
                             + done.stderr.decode("utf-8", errors="replace"))
    return json.loads(done.stdout)


def _check(records: list) -> list[str]:
    from jsonschema import Draft202012Validator

    with open(SCHEMA, encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)
    found = []
    for index, record in enumerate(records):
        for error in sorted(validator.iter_errors(record), key=lambda e: list(e.path)):
            path = "/".join(str(p) for p in error.absolute_path) or "(record)"
            found.append(f"record {index}: {path}: {error.message}")
    return found


if __name__ == "__main__":
    json.dump(_check(json.load(sys.stdin)), sys.stdout)
    sys.exit(0)
