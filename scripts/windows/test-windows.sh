#!/usr/bin/env bash
# Cross-builds the Windows programs (scripts/windows/build-windows.sh) and runs every unit-test
# program under Wine, each inside a new network namespace with only loopback up and a private mount
# namespace whose /etc/resolv.conf names 127.0.0.1 alone, so nothing reaches another network.
# The tests left out of the Windows build, and why, are listed in tests/CMakeLists.txt.
#
#   scripts/windows/test-windows.sh          (as root, for the namespaces and the bind mount)
#
# Exits with 1 when a program fails; prints each program's summary line.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build_dir=${TAMSEVO_WINDOWS_BUILD_DIR:-build-windows}

bash scripts/windows/build-windows.sh >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'nameserver 127.0.0.1\n' >"$scratch/resolv.conf"

# Runs one program under Wine in the sandbox; its output goes to $2.
run_sandboxed() {
  unshare -n -m --propagation private sh -c '
    ip link set lo up &&
    mount --bind "$1" /etc/resolv.conf &&
    shift && exec "$@"' sh "$scratch/resolv.conf" "$repo/scripts/windows/wine-run.sh" "$1" \
    >"$2" 2>&1
}

failed=0
for program in "$build_dir"/tests/*_tests.exe "$build_dir"/fuzz/*_tests.exe; do
  name=$(basename "$program" .exe)
  output="$scratch/$name.txt"
  if run_sandboxed "$repo/$program" "$output"; then
    echo "$name: $(grep -E '^\[  PASSED  \]' "$output" | tail -1)"
  else
    echo "FAILED: $name"
    grep -E '^\[  FAILED  \]|Failure|error' "$output" | head -40
    failed=1
  fi
done
exit "$failed"
