#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test (unit and end-to-end) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TAMSEVO_BUILD_DIR:-build}
bash scripts/install-deps.sh
bash scripts/install-npm-peers.sh
bash scripts/build.sh
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j2
