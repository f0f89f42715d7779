#!/usr/bin/env bash
# Checks the Windows dependency cache end to end: cross-builds scripts/windows/windows-smoke (a
# program that calls every library, and a GoogleTest program) with the mingw-w64 toolchain file,
# then runs both under Wine inside a new network and mount namespace (they talk to no network). The
# smoke program checks a certificate from a throw-away CA against Windows' system trust store
# twice: refused with the machine's bundle, trusted once that CA's bundle is bound over
# /etc/ssl/certs/ca-certificates.crt (Wine's ROOT store reads that file), and trusted once more
# with that CA in the Windows user's own Root store instead (TAMSEVO_WINE_TRUST of wine-run.sh).
#
#   scripts/windows/windows-smoke.sh     (as root, for the namespaces and the bind mount)
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build_dir=${TAMSEVO_WINDOWS_SMOKE_DIR:-build-windows-smoke}

deps=$(bash scripts/windows/windows-deps.sh)
export TAMSEVO_WINDOWS_DEPS=$deps
cmake -S scripts/windows/windows-smoke -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DTAMSEVO_WINDOWS_DEPS="$deps" >/dev/null
nice -n 10 cmake --build "$build_dir" -j2 >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
certtool --generate-privkey --key-type=ecdsa --outfile ca.key 2>/dev/null
printf 'cn = "Smoke CA"\nca\ncert_signing_key\nexpiration_days = 2\n' >ca.tmpl
certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem 2>/dev/null
certtool --generate-privkey --key-type=ecdsa --outfile leaf.key 2>/dev/null
printf 'cn = "smoke.test"\ndns_name = "smoke.test"\ntls_www_server\nexpiration_days = 2\n' >leaf.tmpl
certtool --generate-certificate --load-privkey leaf.key --load-ca-certificate ca.pem \
  --load-ca-privkey ca.key --template leaf.tmpl --outfile leaf.pem 2>/dev/null

run="$repo/scripts/windows/wine-run.sh"
smoke="$repo/$build_dir/windows_smoke.exe"
failed=0
echo "== smoke program, machine bundle (the certificate must be refused)"
if unshare -n "$run" "$smoke" leaf.pem; then
  echo "FAILED: a certificate of an unknown CA was trusted"
  failed=1
fi
echo "== smoke program, the CA's bundle bound over the machine's (the certificate must be trusted)"
if ! unshare -n -m --propagation private sh -c \
  'mount --bind ca.pem /etc/ssl/certs/ca-certificates.crt && exec "$0" "$@"' \
  "$run" "$smoke" leaf.pem; then
  echo "FAILED: the bound CA was not trusted"
  failed=1
fi
echo "== smoke program, the CA in the Windows user's Root store (the certificate must be trusted)"
if ! TAMSEVO_WINE_TRUST=ca.pem unshare -n "$run" "$smoke" leaf.pem; then
  echo "FAILED: the CA of the user's Root store was not trusted"
  failed=1
fi
echo "== GoogleTest program"
if ! unshare -n "$run" "$repo/$build_dir/windows_smoke_test.exe"; then
  echo "FAILED: the GoogleTest program"
  failed=1
fi
exit "$failed"
