#!/usr/bin/env bash
# Fails when a file under tamsevo/ includes a header of a higher layer, or of another folder of
# the same rank (sideways), or when a file outside tamsevo/platform/ includes a header of the
# operating system or tests for it with _WIN32. The layers, lowest first:
#   base; platform (the operating system's interfaces); log (the run log, notices, quoting,
#   redaction); query/message; query/address; query/transport: net; then tls and dnscrypt; then
#   quic (whose handshake is TLS's); then http; then the DNS clients at the top of transport;
#   query (the factory, the lookup and the probe); cli (start-up); sweep and, beside it, map
#   (tamsevo-map's own folder: its grid and records, then its engine and its picture side by
#   side, then the program); and the entry points.
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints "RANK FOLDER" for a file: folders of equal rank may not include each other.
layer() {
  case "$1" in
    tamsevo/base/*) echo "0 base" ;;
    tamsevo/platform/*) echo "1 platform" ;;
    tamsevo/log/*) echo "2 log" ;;
    tamsevo/query/message/*) echo "3 message" ;;
    tamsevo/query/address/*) echo "4 address" ;;
    tamsevo/query/transport/net/*) echo "5 net" ;;
    tamsevo/query/transport/tls/*) echo "6 tls" ;;
    tamsevo/query/transport/dnscrypt/*) echo "6 dnscrypt" ;;
    tamsevo/query/transport/quic/*) echo "7 quic" ;;
    tamsevo/query/transport/http/*) echo "8 http" ;;
    tamsevo/query/transport/*/*) echo "unknown folder: $1" >&2; exit 1 ;;
    tamsevo/query/transport/*) echo "9 transport" ;;
    tamsevo/query/*/*) echo "unknown folder: $1" >&2; exit 1 ;;
    tamsevo/query/*) echo "10 query" ;;
    tamsevo/cli/*) echo "11 cli" ;;
    tamsevo/sweep/*) echo "12 sweep" ;;
    tamsevo/map/grid/*) echo "12 map/grid" ;;
    tamsevo/map/engine/*) echo "13 map/engine" ;;
    tamsevo/map/picture/*) echo "13 map/picture" ;;
    tamsevo/map/*/*) echo "unknown folder: $1" >&2; exit 1 ;;
    tamsevo/map/*) echo "14 map" ;;
    tamsevo/main.cpp) echo "15 main" ;;
    tamsevo/map_main.cpp) echo "15 map_main" ;;
    *) echo "unknown layer: $1" >&2; exit 1 ;;
  esac
}

bad=0
while IFS= read -r file; do
  read -r own_rank own_folder < <(layer "$file")
  while IFS= read -r included; do
    read -r rank folder < <(layer "$included")
    if (( rank > own_rank )); then
      echo "$file includes $included, a higher layer" >&2
      bad=1
    elif (( rank == own_rank )) && [[ "$folder" != "$own_folder" ]]; then
      echo "$file includes $included, a layer beside its own" >&2
      bad=1
    elif [[ "$own_folder" == map* && "$folder" == sweep ]]; then
      # tamsevo-map's folders stand beside the sweep, however high their own sub-layers rank.
      echo "$file includes $included, a layer beside its own" >&2
      bad=1
    fi
  done < <(sed -n 's/^#include "\(tamsevo\/[^"]*\)".*/\1/p' "$file")
done < <(find tamsevo -name '*.h' -o -name '*.cpp' | sort)

# The system's own headers (POSIX, Linux, Winsock, Windows); the C and C++ standard headers and
# the libraries' headers are allowed everywhere.
os_headers='^#include <(unistd|fcntl|poll|netdb|signal|pthread|limits|ifaddrs|io|direct|windows|winsock2|ws2tcpip|iphlpapi|netioapi|bcrypt|sys/[^>]*|arpa/[^>]*|netinet/[^>]*|net/[^>]*|linux/[^>]*)\.h>'
while IFS= read -r file; do
  [[ "$file" == tamsevo/platform/* ]] && continue
  if grep -qE "$os_headers" "$file"; then
    echo "$file includes a header of the operating system; only tamsevo/platform/ may" >&2
    bad=1
  fi
  if grep -q '_WIN32' "$file"; then
    echo "$file tests for _WIN32; only tamsevo/platform/ may" >&2
    bad=1
  fi
done < <(find tamsevo -name '*.h' -o -name '*.cpp' | sort)

if (( bad )); then
  exit 1
fi
echo "check-layers: every include points down, and only the platform layer includes the system's headers"
