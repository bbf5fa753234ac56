#!/usr/bin/env bash
# Warms the UX engine library with WarmFile (its 37 sections, 44,617,728
# bytes, SHA-1) and digests a file of the same number of bytes with
# `openssl dgst -sha1`, both from the page cache, and prints the ratio of
# their times (openssl / ours: above 1 means ours is faster; goal >= 0.8).
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench warm_file_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
library=$work/libcef.dll
sections=$work/sections.bin
# Written, not sparse: the shipped library's bytes are all zero here.
head -c $((0x329c000)) /dev/zero >"$library"
head -c 44617728 /dev/zero >"$sections"
cat "$library" "$sections" >/dev/null  # into the page cache for both sides

# Best of five runs of `openssl dgst -sha1 FILE`, in seconds.
best_dgst() {
  local best=""
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    openssl dgst -sha1 "$1" >/dev/null
    end=$(date +%s%N)
    if [[ -z $best || $((end - start)) -lt $best ]]; then best=$((end - start)); fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.6f", ns / 1e9 }'
}
: >"$work/empty"
openssl_s=$(best_dgst "$sections")
startup_s=$(best_dgst "$work/empty")

json=$work/bench.json
KEST_WARM_FILE=$library $build/bench/warm_file_bench --benchmark_min_time=2 \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$json"
ours=$(/usr/bin/python3 -c '
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
print("%.6f" % ([r["real_time"] for r in runs if r.get("aggregate_name") == "median"][0] / 1000.0))' "$json")

echo "openssl dgst -sha1 over 44,617,728 bytes, best of 5: ${openssl_s} s (process start included)"
echo "WarmFile over the 37 sections, median:              ${ours} s"
echo "openssl dgst -sha1 of an empty file (start-up):    ${startup_s} s"
awk -v a="$openssl_s" -v b="$ours" 'BEGIN { printf "ratio (openssl / ours): %.2f\n", a / b }'
awk -v a="$openssl_s" -v s="$startup_s" -v b="$ours" \
  'BEGIN { printf "ratio without openssl start-up ((openssl - start-up) / ours): %.2f\n", (a - s) / b }'
