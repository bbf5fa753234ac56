#!/usr/bin/env bash
# Base64-encodes the same 100 MB of random bytes with coreutils' `base64 -w0`
# and in-process with Base64Encode, and prints the ratio of their times
# (coreutils / ours: above 1 means ours is faster). Uses the Release build in
# build/release (configured here when missing). The fresh-mapping figure is
# bound by the kernel faulting in the 133 MB result page by page.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench text_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/input.bin
head -c $((100 * 1024 * 1024)) /dev/urandom >"$input"
cat "$input" >/dev/null  # into the page cache for both sides

# Best of three runs of coreutils, in seconds.
best=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  base64 -w0 "$input" >/dev/null
  end=$(date +%s%N)
  t=$(( end - start ))
  if [[ -z $best || $t -lt $best ]]; then best=$t; fi
done
coreutils=$(awk -v ns="$best" 'BEGIN { printf "%.6f", ns / 1e9 }')

json=$work/bench.json
KEST_BASE64_INPUT=$input $build/bench/text_bench --benchmark_filter='^BM_Base64Encode/' \
  --benchmark_min_time=2 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$json"
# Median seconds of each variant: reuse_heap:1 (steady state, the allocator's
# pages reused) and reuse_heap:0 (every result a fresh 133 MB mapping).
read -r warm cold < <(/usr/bin/python3 -c '
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(arg):
    return [r["real_time"] for r in runs
            if r.get("aggregate_name") == "median" and "reuse_heap:%d" % arg in r["name"]][0] / 1000.0
print("%.6f %.6f" % (median(1), median(0)))' "$json")

echo "base64 -w0 (coreutils), best of 3:              ${coreutils} s for 100 MB"
echo "Base64Encode in-process, steady state:          ${warm} s"
echo "Base64Encode in-process, fresh result mapping:  ${cold} s"
awk -v a="$coreutils" -v b="$warm" 'BEGIN { printf "ratio (coreutils / ours, steady state): %.2f\n", a / b }'
awk -v a="$coreutils" -v b="$cold" 'BEGIN { printf "ratio (coreutils / ours, fresh mapping): %.2f\n", a / b }'
