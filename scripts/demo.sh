#!/usr/bin/env bash
# Builds Tamsevo, starts the Knot lab on 127.0.0.1 and ::1 port 5300, sweeps www.example.test
# against it and prints the ECH probe's line and the report.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${TAMSEVO_BUILD_DIR:-build}
port=5300
bash scripts/install-deps.sh
bash scripts/build.sh

work=$(mktemp -d /tmp/tamsevo-demo.XXXXXX)
knot_pid=""
cleanup() {
  if [[ -n "$knot_pid" ]]; then
    python3 "$root/lab/dnslab.py" stop --pid "$knot_pid"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/lab" "$work/run"
knot_pid=$(python3 "$root/lab/dnslab.py" start --port "$port" --dir "$work/lab")
echo "demo: Knot lab answering on 127.0.0.1 and ::1 port $port (pid $knot_pid)"

cd "$work/run"
status=0
# The run sees a resolver configuration that names loopback only, whatever its arguments.
python3 "$root/lab/sandbox.py" -- "$root/$build_dir/tamsevo" -u www.example.test -d "127.0.0.1:$port" -p 0 \
  >run.txt || status=$?
echo "demo: tamsevo exited with status $status after $(grep -c '^Requesting with subnet' run.txt) requests"
grep '^Reply with HTTPS RRTYPE: ' run.txt || true
# The report: from the last header (or the no-addresses line) to the end.
awk '/^-+IPs FOUND-+$|^No IPs FOUND$/ { start = NR } { line[NR] = $0 }
     END { if (start) for (i = start - 1; i <= NR; i++) print line[i] }' run.txt
exit "$status"
