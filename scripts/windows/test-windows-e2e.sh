#!/usr/bin/env bash
# The Windows build's end-to-end pass under Wine: the cases that matter for a platform, run with
# build-windows/tamsevo.exe and compared with the Linux build's runs on the same lab servers
# (tests/e2e/windows_pass.py). Builds tamsevo.exe and tamsevo-map.exe
# (scripts/windows/build-windows.sh); the Linux build (scripts/build.sh) must be there already,
# with its lab programs.
#
#   scripts/windows/test-windows-e2e.sh [unittest args]    (as root, for the mount namespaces)
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${TAMSEVO_BUILD_DIR:-build}
windows_build_dir=${TAMSEVO_WINDOWS_BUILD_DIR:-build-windows}
bash scripts/windows/build-windows.sh tamsevo tamsevo-map >/dev/null
python3 tests/e2e/windows_pass.py --binary "$windows_build_dir/tamsevo.exe" \
  --linux-binary "$build_dir/tamsevo" --source . "$@"
