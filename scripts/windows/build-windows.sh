#!/usr/bin/env bash
# Cross-builds tamsevo.exe and the unit-test programs for Windows x86-64 into build-windows/ (or
# $TAMSEVO_WINDOWS_BUILD_DIR) with the mingw-w64 toolchain file. scripts/windows/windows-deps.sh
# installs the cross compilers and Wine (apt-get) and builds the libraries into its cache when the
# cache lacks them; a later build reuses that cache. The lab servers, the end-to-end tests and the
# fuzzers are Linux programs and are left out.
#
#   scripts/windows/build-windows.sh [TARGET...]    every target, or only those named
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build_dir=${TAMSEVO_WINDOWS_BUILD_DIR:-build-windows}

deps=$(bash scripts/windows/windows-deps.sh)
export TAMSEVO_WINDOWS_DEPS=$deps
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DTAMSEVO_WINDOWS_DEPS="$deps" \
  "${launcher[@]}" >/dev/null
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
nice -n 10 cmake --build "$build_dir" -j2 "${targets[@]}"
