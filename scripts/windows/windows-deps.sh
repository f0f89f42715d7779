#!/usr/bin/env bash
# Cross-builds Tamsevo's libraries for Windows x86-64 (mingw-w64, POSIX threads) from Debian's
# source packages of the same versions as the Linux build's, into a cache shared by every build
# on the machine:
#
#   $TAMSEVO_WINDOWS_DEPS_ROOT/<key>      (default root: /var/cache/tamsevo/windows-deps)
#
# The key names the source versions and the recipe below. The cache holds bin/ (the DLLs),
# lib/ (import libraries, pkg-config and CMake files), include/ and share/licenses/<package>/.
# With the cache present the script builds nothing and prints its path; otherwise it builds in
# a staging folder beside it and renames that into place only when every package built, so an
# interrupted build never leaves a cache that looks whole (the next run resumes the staging
# folder after the last package that finished).
#
#   scripts/windows/windows-deps.sh            build when missing, then print the cache path
#   scripts/windows/windows-deps.sh --path     print the cache path the current versions use
#   scripts/windows/windows-deps.sh --prepare  install the tools and the deb-src entries only
#                                              (apt), so that a build started in the background
#                                              takes no apt lock
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

# Bump when a build step or option below changes: the cache key changes with it.
recipe=1
host=x86_64-w64-mingw32
root=${TAMSEVO_WINDOWS_DEPS_ROOT:-/var/cache/tamsevo/windows-deps}

# The -dev package whose source package is built, in build order (a package's dependencies
# come before it). nlohmann-json is header-only; googletest gives the unit tests' libraries.
dev_packages=(
  libgmp-dev nettle-dev libtasn1-6-dev libidn2-dev libgnutls28-dev
  libnghttp2-dev libngtcp2-dev libnghttp3-dev libsodium-dev
  libgtest-dev nlohmann-json3-dev
)
tools=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64 wine m4 autoconf automake libtool pkg-config dpkg-dev cmake make file zip
  libcli11-dev
)

log() { echo "windows-deps: $*" >&2; }

need_root() {
  if [[ $(id -u) -ne 0 ]]; then
    log "must run as root to $1"
    exit 1
  fi
}

install_tools() {
  local missing=() package status
  for package in "${tools[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
  done
  [[ ${#missing[@]} -eq 0 ]] && return
  need_root "install ${missing[*]}"
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2 ||
    { apt-get update >&2 && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y --no-install-recommends "${missing[@]}" >&2; }
}

# apt-get source needs deb-src entries: one file mirrors every deb entry of debian.sources (the
# configured suites and mirrors) as deb-src, then the lists are read again.
ensure_deb_src() {
  if grep -rqs -E '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  need_root "add deb-src entries"
  local out=/etc/apt/sources.list.d/tamsevo-deb-src.sources
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$out"
  elif [[ -f /etc/apt/sources.list ]]; then
    out=/etc/apt/sources.list.d/tamsevo-deb-src.list
    sed -nE 's/^deb (.*)/deb-src \1/p' /etc/apt/sources.list >"$out"
  else
    log "no apt sources to mirror as deb-src"
    exit 1
  fi
  log "added $out"
  apt-get update >&2
}

# Prints "source-package source-version" for a -dev package: the installed one when there is
# one (the Linux build links it), else the version apt would install.
source_of() {
  local package=$1 line version
  line=$(dpkg-query -W -f='${db:Status-Status} ${source:Package} ${source:Version}' "$package" \
    2>/dev/null || true)
  if [[ "$line" == installed\ * ]]; then
    echo "${line#installed }"
    return
  fi
  version=$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')
  if [[ -z "$version" || "$version" == "(none)" ]]; then
    log "apt knows no version of $package (run apt-get update)"
    exit 1
  fi
  apt-cache show "$package=$version" | awk -v bin="$package" -v ver="$version" '
    /^Source:/ { src = $2; if ($3 != "") { sver = $3; gsub(/[()]/, "", sver) } }
    END { if (src == "") src = bin; if (sver == "") sver = ver; print src, sver }'
}

declare -A source_version
sources=()
key_text="recipe=$recipe host=$host"
for package in "${dev_packages[@]}"; do
  read -r name version < <(source_of "$package")
  sources+=("$name")
  source_version[$name]=$version
  key_text+=" $name=$version"
done
# Readable key: GnuTLS's upstream version and a digest of every version and the recipe.
gnutls_upstream=${source_version[gnutls28]%%-*}
key="gnutls-$gnutls_upstream-$(printf '%s' "$key_text" | sha256sum | cut -c1-12)"
cache="$root/$key"

if [[ "${1:-}" == "--path" ]]; then
  echo "$cache"
  exit 0
fi
if [[ -f "$cache/BUILDINFO" ]]; then
  log "cache present"
  echo "$cache"
  exit 0
fi
if [[ "${1:-}" == "--prepare" ]]; then
  install_tools
  ensure_deb_src
  exit 0
fi

started=$(date +%s)
install_tools
ensure_deb_src
mkdir -p "$root"
stage="$root/.staging-$key"
work="$stage/.work"
mkdir -p "$stage/bin" "$stage/lib" "$stage/include" "$stage/share/licenses" "$work"
exec 9>"$root/.lock-$key"
if ! flock -n 9; then
  log "another build of $key is running; waiting for it"
  flock 9
  if [[ -f "$cache/BUILDINFO" ]]; then
    echo "$cache"
    exit 0
  fi
fi
log "building $key in $stage"

# The cross tools, named for every configure script and libtool: libtool's DLL checks run
# objdump and dlltool, and with the build machine's own it makes static archives named .dll.
export CC="$host-gcc-posix" CXX="$host-g++-posix" CPP="$host-gcc-posix -E"
export AR="$host-ar" RANLIB="$host-ranlib" NM="$host-nm" STRIP="$host-strip" LD="$host-ld"
export OBJDUMP="$host-objdump" DLLTOOL="$host-dlltool" WINDRES="$host-windres" RC="$host-windres"
export PKG_CONFIG=pkg-config PKG_CONFIG_LIBDIR="$stage/lib/pkgconfig" PKG_CONFIG_PATH=
export CPPFLAGS="-I$stage/include" CFLAGS="-O2" CXXFLAGS="-O2" LDFLAGS="-L$stage/lib"
export WINEDEBUG=-all
build_triplet=$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"

# Unpacks a source package of the given version (Debian's patches applied) into $work and
# prints the folder.
fetch_source() {
  local name=$1 version=$2
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  (cd "$work/$name" && apt-get source --only-source "$name=$version" >&2) || {
    log "apt-get source $name=$version failed"
    return 1
  }
  find "$work/$name" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

keep_licences() {
  local name=$1 src=$2 out="$stage/share/licenses/$1"
  mkdir -p "$out"
  cp "$src/debian/copyright" "$out/copyright"
  find "$src" -maxdepth 1 -type f \( -name 'COPYING*' -o -name 'LICENSE*' -o -name 'LICENCE*' \
    -o -name 'COPYRIGHT*' \) -exec cp {} "$out/" \;
}

# configure, make -j2 and make install under nice. libtool builds a DLL only when told that the
# library has no undefined symbols, which some packages' makefiles do not say: -no-undefined is
# given to make where the package links with libtool (not to configure, whose link tests call
# gcc, which does not know it).
autotools_build() {
  local src=$1
  shift
  (
    cd "$src"
    [[ -x configure ]] || nice -n 10 autoreconf -fi >&2
    nice -n 10 ./configure --host="$host" --build="$build_triplet" --prefix="$stage" \
      --disable-dependency-tracking "$@" >&2
    local make_ldflags=$LDFLAGS
    [[ -x libtool ]] && make_ldflags+=" -no-undefined"
    nice -n 10 make -j2 LDFLAGS="$make_ldflags" >&2
    make install >&2
  )
}

cmake_build() {
  local src=$1
  shift
  nice -n 10 cmake -S "$src" -B "$src/build-win" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DTAMSEVO_WINDOWS_DEPS="$stage" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    "$@" >&2
  nice -n 10 cmake --build "$src/build-win" -j2 >&2
  cmake --install "$src/build-win" >&2
}

build_package() {
  local name=$1 src=$2
  case "$name" in
    gmp)
      # The dfsg source drops the manual, but configure still writes doc/Makefile.
      if [[ ! -f "$src/doc/Makefile.in" ]]; then
        mkdir -p "$src/doc"
        printf '%s\n' 'all install install-strip check installcheck uninstall clean distclean:' \
          '.PHONY: all install install-strip check installcheck uninstall clean distclean' \
          >"$src/doc/Makefile.in"
      fi
      # Without C++ (gmp wants none) and with CXX set, gmp's libtool 2.4.6 configures its C++
      # tag with GXX empty, and that tag's MSVC naming wins: the import library is written
      # over the DLL under the DLL's name.
      (
        unset CXX
        autotools_build "$src" --enable-shared --disable-static
      )
      ;;
    nettle)
      autotools_build "$src" --enable-shared --disable-static --disable-documentation \
        --disable-openssl
      ;;
    libtasn1-6)
      autotools_build "$src" --enable-shared --disable-static --disable-doc --disable-gtk-doc \
        --disable-valgrind-tests
      ;;
    libidn2)
      autotools_build "$src" --enable-shared --disable-static --disable-doc --disable-gtk-doc \
        --disable-nls --disable-valgrind-tests --with-included-libunistring --without-libiconv-prefix
      ;;
    gnutls28)
      autotools_build "$src" --enable-shared --disable-static --with-included-unistring \
        --without-p11-kit --disable-doc --disable-tests --disable-tools --disable-nls \
        --disable-cxx --disable-guile --disable-libdane --without-tpm --without-tpm2 \
        --without-zlib --without-brotli --without-zstd --disable-valgrind-tests \
        --disable-full-test-suite --with-idn
      ;;
    nghttp2)
      # With both clock_gettime (from winpthreads) and GetTickCount64 found, this version's
      # clock_gettime branch calls a fallback it compiled out: take GetTickCount64.
      autotools_build "$src" --enable-shared --disable-static --enable-lib-only \
        --disable-python-bindings ac_cv_func_clock_gettime=no
      ;;
    ngtcp2)
      autotools_build "$src" --enable-shared --disable-static --enable-lib-only --with-gnutls \
        --without-openssl --without-boringssl --without-picotls --without-wolfssl \
        --without-libev --without-libnghttp3 --without-jemalloc --without-cunit
      ;;
    nghttp3)
      autotools_build "$src" --enable-shared --disable-static --enable-lib-only
      ;;
    libsodium)
      autotools_build "$src" --enable-shared --disable-static
      ;;
    googletest)
      cmake_build "$src" -DBUILD_SHARED_LIBS=OFF -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
      ;;
    nlohmann-json3)
      cmake_build "$src" -DJSON_BuildTests=OFF -DJSON_Install=ON
      ;;
    *)
      log "no recipe for $name"
      return 1
      ;;
  esac
}

# Every DLL must be a PE32+ DLL: libtool falls back to a static archive under the same name when
# it cannot check a library, and Wine refuses those.
check_dlls() {
  local dll description bad=0
  for dll in "$stage"/bin/*.dll "$stage"/lib/*.dll; do
    [[ -e "$dll" ]] || continue
    description=$(file -b "$dll")
    if [[ "$dll" == "$stage"/lib/* || "$description" != PE32+\ executable\ \(DLL\)* ]]; then
      log "$dll is not a PE32+ DLL in bin/: $description"
      bad=1
    fi
  done
  return "$bad"
}

for name in "${sources[@]}"; do
  stamp="$stage/.done-$name"
  if [[ -f "$stamp" ]]; then
    log "$name ${source_version[$name]}: built before"
    continue
  fi
  step_started=$(date +%s)
  log "$name ${source_version[$name]}: fetching"
  src=$(fetch_source "$name" "${source_version[$name]}")
  log "$name: building in $src"
  build_package "$name" "$src"
  check_dlls
  keep_licences "$name" "$src"
  rm -rf "${work:?}/$name"
  echo "$(($(date +%s) - step_started))" >"$stamp"
  log "$name: done in $(<"$stamp") s"
done

# The compiler's own runtime DLLs, which C++ programs and some libraries import, with their
# licences (GCC's runtime library exception; mingw-w64's winpthreads).
gcc_dir=$(dirname "$("$CXX" -print-libgcc-file-name)")
for dll in libstdc++-6.dll libgcc_s_seh-1.dll; do
  cp "$gcc_dir/$dll" "$stage/bin/"
done
cp "$("$CC" -print-file-name=libwinpthread-1.dll)" "$stage/bin/"
mkdir -p "$stage/share/licenses/gcc-mingw-w64" "$stage/share/licenses/mingw-w64"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/share/licenses/gcc-mingw-w64/copyright"
cp /usr/share/doc/mingw-w64-common/copyright "$stage/share/licenses/mingw-w64/copyright" 2>/dev/null ||
  cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$stage/share/licenses/mingw-w64/copyright"

check_dlls

# Relocate: libtool archives name the staging folder and are not needed by consumers;
# pkg-config files are rewritten to find their prefix from where they are.
rm -rf "$work"
find "$stage/lib" -name '*.la' -delete
for pc in "$stage"/lib/pkgconfig/*.pc "$stage"/share/pkgconfig/*.pc; do
  [[ -e "$pc" ]] || continue
  sed -i -e "s|^prefix=.*|prefix=\${pcfiledir}/../..|" -e "s|$stage|\${prefix}|g" "$pc"
  grep -q '^prefix=' "$pc" || sed -i "1i prefix=\${pcfiledir}/../.." "$pc"
done
if grep -rlI --exclude-dir=licenses "$stage" "$stage" >/dev/null; then
  log "still naming the staging folder: $(grep -rlI --exclude-dir=licenses "$stage" "$stage" | tr '\n' ' ')"
  exit 1
fi

# The build time counts every package's build, also those of an earlier, interrupted run.
elapsed=$(($(date +%s) - started))
package_seconds=0
for name in "${sources[@]}"; do
  package_seconds=$((package_seconds + $(<"$stage/.done-$name")))
done
{
  echo "key=$key"
  echo "$key_text" | tr ' ' '\n'
  echo "built=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "package_build_seconds=$package_seconds"
} >"$stage/BUILDINFO.tmp"
rm -f "$stage"/.done-*
mv "$stage/BUILDINFO.tmp" "$stage/BUILDINFO"
mv "$stage" "$cache"
log "packages built in $((package_seconds / 60)) min $((package_seconds % 60)) s;" \
  "this run took $((elapsed / 60)) min $((elapsed % 60)) s"
echo "$cache"
