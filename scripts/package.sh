#!/usr/bin/env bash
# Builds the Debian package tamsevo_VERSION_ARCH.deb (Release build, files under /usr, library
# dependencies worked out by dpkg-shlibdeps) into build-deb/ (or $TAMSEVO_DEB_DIR) and prints
# its path. Install it with: apt install ./build-deb/tamsevo_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TAMSEVO_DEB_DIR:-build-deb}
if [[ -z "${TAMSEVO_SKIP_DEPS:-}" ]]; then
  bash scripts/install-deps.sh >&2
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTAMSEVO_DEB=ON \
  -DCMAKE_INSTALL_PREFIX=/usr >&2
cmake --build "$build_dir" -j2 --target tamsevo tamsevo-map debian_docs >&2
(cd "$build_dir" && cpack -G DEB >&2)
ls "$build_dir"/tamsevo_*.deb
