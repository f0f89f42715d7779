#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test (unit and end-to-end) through CTest, then
# the Windows pass: the cross-built unit tests under Wine (scripts/test-windows.sh, which builds
# the Windows programs first) and the end-to-end cases that matter for a platform, run with the
# Windows build and compared with the Linux build's runs (tests/e2e/windows_pass.py).
# TAMSEVO_SKIP_WINDOWS=1 leaves the Windows pass out, for quick local runs only.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TAMSEVO_BUILD_DIR:-build}
bash scripts/install-deps.sh
bash scripts/install-npm-peers.sh
bash scripts/build.sh
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j2

if [[ "${TAMSEVO_SKIP_WINDOWS:-}" == 1 ]]; then
  echo "test: the Windows pass is skipped (TAMSEVO_SKIP_WINDOWS=1)"
  exit 0
fi
windows_build_dir=${TAMSEVO_WINDOWS_BUILD_DIR:-build-windows}
bash scripts/test-windows.sh
python3 tests/e2e/windows_pass.py --binary "$windows_build_dir/tamsevo.exe" \
  --linux-binary "$build_dir/tamsevo" --source .
