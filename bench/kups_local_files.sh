#!/usr/bin/env bash
# The legacy patcher's file helpers beside the usual tools, one run each over
# the same data from the page cache, with the ratio ours / theirs (below 1
# means ours is faster):
#   CopyFileA of 1 GiB against cp (goal <= 1.2)
#   ComputeMD5 of 1 GiB against md5sum (goal <= 1.15)
#   DecompressFile and CompressFile of 1 GiB of mixed data against
#     pigz -d -z -p 1 and pigz -z -p 1 (goal <= 1.3)
#   DeleteLocalNonReleaseFiles over a 100,000-entry deploy tree that needs no
#     change against find (goal <= 3)
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
: "${KEST_BENCH_DIR:=${KEST_BENCH_TMP:-$PWD/build}}"  # 1 GiB of data: build/ unless told
source bench/scratch.sh
source bench/release_build.sh
build_release_bench kups_local_files_bench
command -v pigz >/dev/null || { echo "pigz is missing (scripts/packages.txt)"; exit 1; }

work=$(mktemp -d "$KEST_BENCH_DIR/kups-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# 1 GiB of mixed data: 1 MiB blocks, alternately random and text.
/usr/bin/python3 - "$work/data" <<'PY'
import os, sys
block = 1 << 20
text = (b"The quick brown fox jumps over the lazy dog. 0123456789\n" * 20000)[:block]
with open(sys.argv[1], "wb") as out:
    for i in range(1024):
        out.write(os.urandom(block) if i % 2 else text)
PY
pigz -z -p 1 <"$work/data" >"$work/data.z"

# The deploy tree: every entry of a random release manifest, files empty.
deploy=$work/KUPS/projects/p/releases/0.0.0.1/deploy
/usr/bin/python3 KUPS/tests/kupsbuild.py random "$work/tree.rlsm" "$work/tree.list" \
  --files 98000 --dirs 2000 --seed 1 >/dev/null
/usr/bin/python3 - "$deploy" "$work/tree.list" <<'PY'
import os, sys
root = sys.argv[1]
for line in open(sys.argv[2]):
    path = os.path.join(root, line.split("\t")[0])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()
PY
entries=$(find "$deploy" -mindepth 1 | wc -l)
cat "$work/data" "$work/data.z" >/dev/null

seconds() {  # runs the command once, prints its wall time in seconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f", ns / 1e9 }'
}
cp_s=$(seconds cp "$work/data" "$work/cp-copy")
md5_s=$(seconds md5sum "$work/data")
pigz_d_s=$(seconds sh -c "pigz -d -z -p 1 <'$work/data.z' >'$work/pigz-out'")
pigz_c_s=$(seconds sh -c "pigz -z -p 1 <'$work/data' >'$work/pigz.z'")
find_s=$(seconds find "$deploy")
rm -f "$work/cp-copy" "$work/pigz-out" "$work/pigz.z"

json=$work/bench.json
KEST_KUPS_BENCH=$work build/release/bench/kups_local_files_bench --benchmark_format=json >"$json"
/usr/bin/python3 - "$json" "$cp_s" "$md5_s" "$pigz_d_s" "$pigz_c_s" "$find_s" "$entries" <<'PY'
import json, sys
runs = {r["name"].split("/")[0]: r["real_time"] / 1000.0 for r in json.load(open(sys.argv[1]))["benchmarks"]}
cp, md5, inflate, deflate, find = map(float, sys.argv[2:7])
rows = [
    ("CopyFileA 1 GiB", "cp", runs["BM_CopyFileA"], cp, 1.2),
    ("ComputeMD5 1 GiB", "md5sum", runs["BM_ComputeMD5"], md5, 1.15),
    ("DecompressFile 1 GiB", "pigz -d -z -p 1", runs["BM_DecompressFile"], inflate, 1.3),
    ("CompressFile 1 GiB", "pigz -z -p 1", runs["BM_CompressFile"], deflate, 1.3),
    ("DeleteLocalNonReleaseFiles %s entries" % sys.argv[7], "find", runs["BM_DeleteLocalNonReleaseFiles"], find, 3.0),
]
for name, tool, ours, theirs, goal in rows:
    ratio = ours / theirs
    print("%-48s %8.3f s  %-16s %8.3f s  ratio %.2f (goal <= %.2f)%s"
          % (name, ours, tool, theirs, ratio, goal, "" if ratio <= goal else "  MISSED"))
PY
