#!/usr/bin/env bash
# Builds Tamsevo, starts the Knot lab on 127.0.0.1 and ::1 port 5300, sweeps www.example.test
# against it and prints the ECH probe's line and the report; the lab stops when the sweep ends.
#
#   scripts/demo.sh            the sweep above
#   scripts/demo.sh --all      starts every lab on loopback and keeps them running (Knot on port
#                              5300; dnsdist for DoT and DoH, caddy for HTTP/3, the DoQ servers
#                              and dnsdist for DNSCrypt on free ports), prints the -d address
#                              of every transport, the CA bundle to trust, the command
#                              that runs tamsevo in the sandbox and a tamsevo-map command for
#                              each transport, and stops them all by pid on Ctrl+C or SIGTERM
#                              (or after an hour; --seconds N to change)
#   --port N                   Knot's port in either mode (default 5300)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${TAMSEVO_BUILD_DIR:-build}
port=5300
all=false
seconds=3600
while [[ $# -gt 0 ]]; do
  case "$1" in
    --all) all=true ;;
    --seconds)
      seconds=${2:?--seconds needs a value}
      shift
      ;;
    --port)
      port=${2:?--port needs a value}
      shift
      ;;
    *)
      echo "usage: $0 [--port N] [--all [--seconds N]]" >&2
      exit 2
      ;;
  esac
  shift
done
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

if $all; then
  # The labs stop their servers themselves on Ctrl+C, which reaches the Python process too;
  # the shell only waits for it and then removes the folder.
  status=0
  python3 "$root/lab/all_labs.py" serve --dir "$work" --seconds "$seconds" \
    --binary "$root/$build_dir/tamsevo" --doq-server "$root/$build_dir/tamsevo_doq_server" \
    --knot-port "$port" --map-binary "$root/$build_dir/tamsevo-map" || status=$?
  exit "$status"
fi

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
echo "demo: the Knot lab stops now; 'bash scripts/demo.sh --all' keeps every lab running and" \
  "prints a tamsevo-map command for each transport"
exit "$status"
