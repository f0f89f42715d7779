#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine with the Windows dependencies' DLLs on its path,
# and exits with the program's status:
#
#   scripts/windows/wine-run.sh PROGRAM.exe [ARGUMENTS...]
#
# The caller provides the sandbox (a network namespace, a private resolv.conf): Wine's
# wineserver creates the program's sockets and reads resolv.conf for the adapters, so every run
# gets a Wine prefix of its own and therefore a wineserver started inside the caller's
# namespaces, never one left over from a run elsewhere. That prefix is a hard-linked copy of a
# template made once per Wine version under $TAMSEVO_WINE_ROOT (default /var/cache/tamsevo/wine);
# the registry files are copied for real, as Wine rewrites them. The first template takes
# Wine's whole set-up (about 25 s on a busy 2-core machine); later runs start in a few seconds.
#
# TAMSEVO_WINE_TRUST names a PEM file of CA certificates that the run's Windows user trusts: they
# go into the prefix's Current User Root store before Wine starts (scripts/windows/wine-trust.py),
# where the program's system trust store reads them whatever Wine copies from the host's bundle.
#
# TAMSEVO_WINDOWS_DEPS names the dependency prefix (default: the cache of
# scripts/windows/windows-deps.sh); TAMSEVO_WINE_NO_DEPS=1 leaves it off the DLL path, so a program
# finds only the DLLs beside it (how a packaged build is checked). TAMSEVO_WINE_KEEP=1 leaves the
# run's prefix behind and prints it.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)

if [[ $# -lt 1 ]]; then
  echo "usage: $0 PROGRAM.exe [ARGUMENTS...]" >&2
  exit 2
fi

deps=${TAMSEVO_WINDOWS_DEPS:-$(bash "$scripts/windows-deps.sh" --path)}
if [[ ! -d "$deps/bin" ]]; then
  echo "wine-run: no Windows dependencies in $deps (run scripts/windows/windows-deps.sh)" >&2
  exit 1
fi

export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
export WINEARCH=win64
# Z: is the root of the build machine's file system.
if [[ "${TAMSEVO_WINE_NO_DEPS:-}" != 1 ]]; then
  export WINEPATH="Z:${deps//\//\\}\\bin"
fi

wine_version=$(wine --version 2>/dev/null | tr -cs 'A-Za-z0-9.' '-' | sed 's/-$//')
root=${TAMSEVO_WINE_ROOT:-/var/cache/tamsevo/wine}
template="$root/prefix-$wine_version"
if [[ ! -f "$template/.tamsevo-ready" ]]; then
  mkdir -p "$root"
  exec 9>"$root/.lock-$wine_version"
  flock 9
  if [[ ! -f "$template/.tamsevo-ready" ]]; then
    started=$(date +%s.%N)
    rm -rf "$template.new"
    WINEPREFIX="$template.new" wineboot --init >/dev/null 2>&1
    WINEPREFIX="$template.new" wineserver --wait
    rm -f "$template.new/wineserver"
    touch "$template.new/.tamsevo-ready"
    rm -rf "$template"
    mv "$template.new" "$template"
    echo "wine-run: made the Wine prefix $template in" \
      "$(printf '%.1f' "$(echo "$(date +%s.%N) - $started" | bc)") s" >&2
  fi
  exec 9>&-
fi

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/tamsevo-wine.XXXXXX")
export WINEPREFIX="$run_dir/prefix"
cleanup() {
  # Ends this run's own wineserver (and the services it started), nothing else.
  wineserver --kill >/dev/null 2>&1 || true
  if [[ "${TAMSEVO_WINE_KEEP:-}" == 1 ]]; then
    echo "wine-run: prefix kept in $WINEPREFIX" >&2
  else
    rm -rf "$run_dir"
  fi
}
trap cleanup EXIT
cp -al "$template" "$WINEPREFIX"
for reg in "$template"/*.reg; do
  cp --remove-destination "$reg" "$WINEPREFIX/"
done
if [[ -n "${TAMSEVO_WINE_TRUST:-}" ]]; then
  python3 "$scripts/wine-trust.py" "$WINEPREFIX" "$TAMSEVO_WINE_TRUST"
fi

# Wine's server writes its own diagnostics to the standard error it was started with, such as
# the objects still open when a program ends mid-read (an interrupted run): they are Wine's, not
# the program's. The run's wineserver is started here, before the program, with its standard
# error in a file of the run's folder (kept with TAMSEVO_WINE_KEEP=1).
wineserver </dev/null >/dev/null 2>>"$run_dir/wineserver.log"

status=0
wine "$@" || status=$?
exit "$status"
