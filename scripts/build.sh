#!/usr/bin/env bash
# Configures and builds Tamsevo and its tests into build/ (or $TAMSEVO_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TAMSEVO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j2
