#!/usr/bin/env bash
# Installs the npm packages of the lab's QUIC peers, as lab/npm/package-lock.json pins them,
# into lab/npm/node_modules. Does nothing when the pinned @matrixai/quic is there already.
set -euo pipefail
cd "$(dirname "$0")/../lab/npm"
wanted=$(node -p "require('./package.json').dependencies['@matrixai/quic']")
have=$(node -p "require('./node_modules/@matrixai/quic/package.json').version" 2>/dev/null || true)
if [[ "$have" == "$wanted" ]]; then
  echo "install-npm-peers: @matrixai/quic $have present"
  exit 0
fi
# npm ci refuses this lock file: it cannot record @matrixai/quic's optional packages for other
# platforms, and ci then takes the lock for out of date. npm install takes the locked versions
# all the same and leaves the lock file as it is.
npm install --no-audit --no-fund
