#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test: the Linux build's unit and end-to-end tests
# through CTest, then the Windows pass: the cross-built unit tests under Wine
# (scripts/windows/test-windows.sh) and the end-to-end cases that matter for a platform
# (scripts/windows/test-windows-e2e.sh). On a machine without the Windows libraries their build
# (scripts/windows/windows-deps.sh, under nice) runs in the background while the Linux build and
# tests run. TAMSEVO_WINDOWS=0 leaves the Windows pass out, for quick local runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TAMSEVO_BUILD_DIR:-build}
windows=${TAMSEVO_WINDOWS:-1}
bash scripts/install-deps.sh
bash scripts/install-npm-peers.sh

deps_pid=
deps_log=
if [[ "$windows" != 0 ]]; then
  # Everything apt installs comes first: the background build then takes no apt lock.
  bash scripts/windows/windows-deps.sh --prepare
  deps_log=$(mktemp /tmp/tamsevo-windows-deps.XXXXXX)
  # A process group of its own, so that an early exit stops its compilers too.
  setsid bash scripts/windows/windows-deps.sh >"$deps_log" 2>&1 &
  deps_pid=$!
  trap 'if [[ -n "$deps_pid" ]]; then kill -- "-$deps_pid" 2>/dev/null || true; fi' EXIT
fi

status=0
bash scripts/build.sh
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j2 || status=$?

if [[ "$windows" != 0 ]]; then
  if ! wait "$deps_pid"; then
    deps_pid=
    echo "test.sh: building the Windows libraries failed:" >&2
    tail -n 60 "$deps_log" >&2
    exit 1
  fi
  deps_pid=
  grep '^windows-deps: ' "$deps_log" | tail -n 2 >&2 || true
  rm -f "$deps_log"
  bash scripts/windows/test-windows.sh || status=$?
  bash scripts/windows/test-windows-e2e.sh || status=$?
fi
exit "$status"
