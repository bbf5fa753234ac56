#!/usr/bin/env bash
# Loads a release manifest of 1,000,000 files in 10,000 folders (LoadNoFix:
# read, walk, sort) and sorts the same 1,000,000 paths with
# `LC_ALL=C sort -f`; prints both times and the ratio (ours / sort, goal <= 2).
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench kups_rlsm_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
manifest=$work/releasemanifest
listing=$work/entries.txt
/usr/bin/python3 -B KUPS/tests/kupsbuild.py random "$manifest" "$listing" \
  --files 1000000 --dirs 10000 --seed 1
cut -f1 "$listing" | shuf --random-source=<(yes) >"$work/paths.txt"
cat "$manifest" "$work/paths.txt" >/dev/null  # into the page cache for both sides

best=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  LC_ALL=C sort -f "$work/paths.txt" >/dev/null
  end=$(date +%s%N)
  t=$(( end - start ))
  if [[ -z $best || $t -lt $best ]]; then best=$t; fi
done

json=$work/bench.json
KEST_RLSM_INPUT=$manifest $build/bench/kups_rlsm_bench --benchmark_format=json >"$json"
/usr/bin/python3 - "$json" "$best" <<'PY'
import json, sys
runs = [r["real_time"] for r in json.load(open(sys.argv[1]))["benchmarks"]
        if r.get("run_type") == "iteration"]
ours = min(runs) / 1e3           # milliseconds to seconds
sort = int(sys.argv[2]) / 1e9
print("LoadNoFix %.3f s, sort -f %.3f s, ratio %.2f (goal <= 2)" % (ours, sort, ours / sort))
PY
