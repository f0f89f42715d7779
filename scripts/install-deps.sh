#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build Tamsevo and run its tests, demo and
# benchmark. Does nothing when every package is already there. Never starts a system knotd,
# dnsdist or unbound: the labs run their own with their own configuration and ports.
set -euo pipefail

packages=(
  # build: compiler, CMake, and the libraries CMakeLists.txt looks for
  cmake g++ make pkg-config libgtest-dev libidn2-dev nlohmann-json3-dev libcli11-dev
  libgnutls28-dev libnghttp2-dev libsodium-dev ca-certificates
  # QUIC and HTTP/3: ngtcp2 with its GnuTLS crypto, nghttp3
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev
  # end-to-end tests and benchmark: Knot lab, kdig, namespaces, GNU time
  python3 knot knot-module-geoip knot-dnsutils
  # the map's records checked against doc/tamsevo-map-record.schema.json
  python3-jsonschema
  util-linux mount iproute2 procps time strace
  # bench/udp_profile.py --counts: context switches, system calls, instructions
  linux-perf valgrind
  # bench/map_bench.py: the load generators tamsevo-map's UDP and DoT rates (dnsperf) and its
  # DoH rate (h2load) are compared with
  dnsperf nghttp2-client
  # manual page and Debian package: rendering checks, dpkg-shlibdeps, lintian
  groff-base man-db dpkg-dev lintian
  # encrypted transports: dnsdist and unbound front ends, test certificates, TLS handshakes
  dnsdist unbound gnutls-bin openssl
  # HTTP/3 peer, run directly by the lab, never as a service
  caddy
  # the map's picture: an SVG renderer to PNG and a headless browser for the HTML page
  librsvg2-bin chromium
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$package")
  fi
done

# The npm QUIC peer needs node and npm; a machine that already has them (from any source) keeps
# them.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: must run as root to install packages" >&2
  exit 1
fi

# While installing, tell the maintainer scripts not to start any service (a packaged knotd
# would take port 53 on loopback, which the tests use). An existing policy is left alone.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e "$policy" ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
fi
cleanup() {
  if [[ $own_policy -eq 1 ]]; then
    rm -f "$policy"
  fi
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
