#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test (unit and end-to-end) through CTest. With
# TAMSEVO_WINDOWS=1 it then runs the Windows pass: the cross-built unit tests under Wine
# (scripts/test-windows.sh, which builds the Windows programs first) and the end-to-end cases
# that matter for a platform (scripts/test-windows-e2e.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TAMSEVO_BUILD_DIR:-build}
bash scripts/install-deps.sh
bash scripts/install-npm-peers.sh
bash scripts/build.sh
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j2

# The Windows pass only on request: a fresh machine builds the Windows dependencies first.
if [[ "${TAMSEVO_WINDOWS:-}" == 1 ]]; then
  bash scripts/test-windows.sh
  bash scripts/test-windows-e2e.sh
fi
