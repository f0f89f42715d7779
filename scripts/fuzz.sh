#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (ASan and UBSan) in build-fuzz/ and runs them all at
# once at low priority for the given number of seconds (default 60). New inputs go to
# build-fuzz/corpus/<target>/ (the saved seeds in fuzz/corpus/<target>/ are only read); a crash
# is written to build-fuzz/artifacts/<target>/ and ends that target's run.
#
#   scripts/fuzz.sh [seconds] [target...]     (targets: reply address certificate http1 stamp; default all)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(reply address certificate http1 stamp)
fi
build_dir=build-fuzz

missing=()
for package in clang-14 libclang-rt-14-dev; do
  if [[ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" != "install ok installed" ]]; then
    missing+=("$package")
  fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "fuzz: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTAMSEVO_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build "$build_dir" -j2 --target "${targets[@]/%/_fuzzer}"

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build_dir/corpus/$target" "$build_dir/artifacts/$target"
  nice -n 19 "$build_dir/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -timeout=30 -rss_limit_mb=2048 -artifact_prefix="$build_dir/artifacts/$target/" \
    "$build_dir/corpus/$target" "fuzz/corpus/$target" >"$build_dir/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=$?
done
for target in "${targets[@]}"; do
  echo "== $target: $(grep -c . "$build_dir/$target.log") log lines, last status:"
  grep -E '^#[0-9]+' "$build_dir/$target.log" | tail -n 1 || true
  grep -E '^(stat::|==[0-9]+==ERROR|SUMMARY)' "$build_dir/$target.log" || true
  ls "$build_dir/artifacts/$target"
done
exit "$status"
