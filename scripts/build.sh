#!/usr/bin/env bash
# Configures and builds Tamsevo and its tests into build/ (or $TAMSEVO_BUILD_DIR).
#
#   scripts/build.sh              the ordinary build, in build/
#   scripts/build.sh --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan/
#                                 (or $TAMSEVO_BUILD_DIR); the first fault ends the process
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "")
    build_dir=${TAMSEVO_BUILD_DIR:-build}
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ;;
  --sanitize)
    build_dir=${TAMSEVO_BUILD_DIR:-build-asan}
    sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all"
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS="$sanitizers -fno-omit-frame-pointer" \
      -DCMAKE_EXE_LINKER_FLAGS="$sanitizers"
    ;;
  *)
    echo "usage: $0 [--sanitize]" >&2
    exit 2
    ;;
esac
cmake --build "$build_dir" -j2
