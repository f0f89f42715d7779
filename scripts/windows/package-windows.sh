#!/usr/bin/env bash
# Makes build-windows/tamsevo-VERSION-win64.zip: tamsevo.exe and tamsevo-map.exe with the DLLs
# they load beside them (worked out from the import tables, the Windows system DLLs left out),
# the manual pages as plain text, README.txt, and the licence texts of Tamsevo and of every
# library it ships. GnuTLS, Nettle, gmp and libidn2 stay separate, replaceable DLLs. Prints the
# zip's path.
#
#   scripts/windows/package-windows.sh     (TAMSEVO_SKIP_BUILD=1: package the build that is there)
#
# Then it proves the zip whole: unzipped into an empty folder, tamsevo.exe -h and
# tamsevo-map.exe --help run under Wine with nothing but that folder on its DLL path.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build_dir=${TAMSEVO_WINDOWS_BUILD_DIR:-build-windows}

if [[ -z "${TAMSEVO_SKIP_BUILD:-}" ]]; then
  bash scripts/windows/build-windows.sh >&2
fi
for tool in zip unzip groff x86_64-w64-mingw32-objdump; do
  if ! command -v "$tool" >/dev/null; then
    apt-get install -y --no-install-recommends zip unzip groff-base binutils-mingw-w64-x86-64 >&2
    break
  fi
done
deps=$(bash scripts/windows/windows-deps.sh --path)
exe="$build_dir/tamsevo.exe"
[[ -f "$exe" ]] || { echo "package-windows: no $exe (run scripts/windows/build-windows.sh)" >&2; exit 1; }
version=$(sed -n 's/^project(tamsevo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name="tamsevo-$version-win64"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root="$stage/$name"
mkdir -p "$root/licenses"
map_exe="$build_dir/tamsevo-map.exe"
[[ -f "$map_exe" ]] || { echo "package-windows: no $map_exe (run scripts/windows/build-windows.sh)" >&2; exit 1; }
cp "$exe" "$map_exe" "$root/"

# The DLLs of the dependency cache that the programs load, directly or through another of them.
declare -A shipped=()
pending=("$exe" "$map_exe")
while ((${#pending[@]} > 0)); do
  file=${pending[0]}
  pending=("${pending[@]:1}")
  while read -r dll; do
    lower=${dll,,}
    [[ -n "${shipped[$lower]:-}" ]] && continue
    found=$(find "$deps/bin" -maxdepth 1 -iname "$dll" -print -quit)
    [[ -z "$found" ]] && continue # a Windows system DLL
    shipped[$lower]=$found
    cp "$found" "$root/"
    pending+=("$found")
  done < <(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p')
done

# The source package each shipped DLL comes from, for its licence texts.
package_of() {
  case "$1" in
  libgnutls-*) echo gnutls28 ;;
  libnettle-* | libhogweed-*) echo nettle ;;
  libgmp-*) echo gmp ;;
  libtasn1-*) echo libtasn1-6 ;;
  libidn2-*) echo libidn2 ;;
  libnghttp2-*) echo nghttp2 ;;
  libngtcp2*) echo ngtcp2 ;;
  libnghttp3-*) echo nghttp3 ;;
  libsodium-*) echo libsodium ;;
  libstdc++-* | libgcc_s_*) echo gcc-mingw-w64 ;;
  libwinpthread-*) echo mingw-w64 ;;
  *) echo "package-windows: no licence known for $1" >&2; return 1 ;;
  esac
}
declare -A packages=([nlohmann-json3]=1) # compiled into both programs
for dll in "${!shipped[@]}"; do
  packages[$(package_of "$(basename "${shipped[$dll]}")")]=1
done
cp LICENSE "$root/licenses/tamsevo-LICENSE.txt"
cp doc/copyright "$root/licenses/tamsevo-copyright.txt"
for package in "${!packages[@]}"; do
  mkdir -p "$root/licenses/$package"
  cp "$deps/share/licenses/$package/"* "$root/licenses/$package/"
done

# CLI11, compiled into tamsevo-map.exe, comes from the build machine's header package.
mkdir -p "$root/licenses/cli11"
cp /usr/share/doc/libcli11-dev/copyright "$root/licenses/cli11/copyright"

groff -man -Tascii -P-cbou doc/tamsevo.1 2>/dev/null >"$root/tamsevo.txt"
groff -man -Tascii -P-cbou doc/tamsevo-map.1 2>/dev/null >"$root/tamsevo-map.txt"
cat >"$root/README.txt" <<TEXT
Tamsevo $version for Windows x86-64

Run it from a console (cmd.exe or PowerShell) in this folder:

  tamsevo.exe -u example.com -d tls://1.1.1.1
  tamsevo-map.exe --html map.html -o map.jsonl example.com tls://1.1.1.1

tamsevo.txt and tamsevo-map.txt are the manuals. The DLLs beside the programs are the libraries
they use; GnuTLS, Nettle,
gmp and libidn2 are under the LGPL and may be replaced by compatible builds. The licences of
Tamsevo and of every library shipped here are in licenses\\.
TEXT

mkdir -p "$build_dir"
zip_path="$(cd "$build_dir" && pwd)/$name.zip"
rm -f "$zip_path"
(cd "$stage" && zip -qrX "$zip_path" "$name")

# Unzipped into an empty folder, it runs with nothing else on its DLL path.
check=$(mktemp -d)
trap 'rm -rf "$stage" "$check"' EXIT
unzip -q "$zip_path" -d "$check"
if ! help=$(cd "$check/$name" && unshare -n python3 "$repo/lab/sandbox.py" -- \
  env TAMSEVO_WINE_NO_DEPS=1 "$repo/scripts/windows/wine-run.sh" ./tamsevo.exe -h 2>&1) ||
  [[ "$help" != *"-d"* ]]; then
  echo "package-windows: tamsevo.exe from the zip did not run:" >&2
  echo "$help" >&2
  exit 1
fi
if ! help=$(cd "$check/$name" && unshare -n python3 "$repo/lab/sandbox.py" -- \
  env TAMSEVO_WINE_NO_DEPS=1 "$repo/scripts/windows/wine-run.sh" ./tamsevo-map.exe --help 2>&1) ||
  [[ "$help" != *"--prune"* ]]; then
  echo "package-windows: tamsevo-map.exe from the zip did not run:" >&2
  echo "$help" >&2
  exit 1
fi
echo "$zip_path"
