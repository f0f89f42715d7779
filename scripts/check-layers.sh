#!/usr/bin/env bash
# Fails when a file under tamsevo/ includes a header of a higher layer. The layers, lowest first:
# base, cli, query/message, query/address, query/transport, query (the factory, the lookup and
# the probe), sweep, and the entry point.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    tamsevo/base/*) echo 0 ;;
    tamsevo/cli/*) echo 1 ;;
    tamsevo/query/message/*) echo 2 ;;
    tamsevo/query/address/*) echo 3 ;;
    tamsevo/query/transport/*) echo 4 ;;
    tamsevo/query/*/*) echo "unknown folder: $1" >&2; exit 1 ;;
    tamsevo/query/*) echo 5 ;;
    tamsevo/sweep/*) echo 6 ;;
    tamsevo/main.cpp) echo 7 ;;
    *) echo "unknown layer: $1" >&2; exit 1 ;;
  esac
}

bad=0
while IFS= read -r file; do
  own=$(rank "$file")
  while IFS= read -r included; do
    if (( $(rank "$included") > own )); then
      echo "$file includes $included, a higher layer" >&2
      bad=1
    fi
  done < <(sed -n 's/^#include "\(tamsevo\/[^"]*\)".*/\1/p' "$file")
done < <(find tamsevo -name '*.h' -o -name '*.cpp' | sort)

if (( bad )); then
  exit 1
fi
echo "check-layers: every include points down"
