#!/usr/bin/env bash
# Reads and checks an archive index of 200,000 entries, then finds every
# name in mixed case through the archive version manager and through a
# std::unordered_map of the lower-cased names; prints ns per lookup and the
# ratio (ours / map, goal <= 2.5). Uses the Release build in build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench kups_kaf_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The archive folder holds the pair alone: the clean-up deletes other files.
mkdir "$work/archive"
/usr/bin/python3 -B KUPS/tests/kupsbuild.py kafrandom "$work/archive/bench.kaf" "$work/names.txt" \
  --files 200000 --seed 1

json=$work/bench.json
KEST_KAF_FOLDER=$work/archive KEST_KAF_NAMES=$work/names.txt $build/bench/kups_kaf_bench \
  --benchmark_format=json >"$json"
/usr/bin/python3 - "$json" 200000 <<'PY'
import json, sys
count = int(sys.argv[2])
best = {}
for r in json.load(open(sys.argv[1]))["benchmarks"]:
    if r.get("run_type") != "iteration":
        continue
    name = r["name"].split("/")[0]
    best[name] = min(best.get(name, float("inf")), r["real_time"])  # milliseconds
read = best["BM_ReadAndCheck"]
ours = best["BM_Find"] * 1e6 / count
theirs = best["BM_UnorderedMap"] * 1e6 / count
print("read and check %.2f ms; Find %.1f ns per lookup, unordered_map %.1f ns, ratio %.2f "
      "(goal <= 2.5)" % (read, ours, theirs, ours / theirs))
PY
