#!/usr/bin/env bash
# The archive manager's writes against cat, one run each, ratios printed:
#   10,000 files of 1 GiB in total added and written as one archive pair,
#     against `cat` of the same files into one file (goal <= 1.5);
#   the pair rewritten after deleting every tenth entry, against `cat` of the
#     remaining files into one file (goal <= 1.5).
# FILES and SIZE scale the run (defaults 10000 and 107374 bytes). Uses the
# Release build in build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench kups_archive_write_bench
files=${FILES:-10000}
size=${SIZE:-107374}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/KUPS/projects/p/filearchives/0.0.0.1"
/usr/bin/python3 - "$work" "$files" "$size" <<'PY'
import os, sys
work, files, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = os.urandom(size)
with open(work + "/all.list", "w") as every, open(work + "/kept.list", "w") as kept:
    for i in range(files):
        path = "%s/src/f%d.bin" % (work, i)
        open(path, "wb").write(body[i % 251:] + body[:i % 251])
        every.write(path + "\n")
        if i % 10:
            kept.write(path + "\n")
PY
# Warm the page cache for both sides.
xargs -a "$work/all.list" cat >/dev/null

elapsed() { # command...: wall time of one run in ms
  local start end
  start=$(date +%s%N); "$@"; end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
cat_all() { xargs -a "$work/all.list" cat >"$work/all.out"; }
cat_kept() { xargs -a "$work/kept.list" cat >"$work/kept.out"; }
sync
cat_all_ms=$(elapsed cat_all)
rm -f "$work/all.out"
sync
cat_kept_ms=$(elapsed cat_kept)
rm -f "$work/kept.out"

json=$work/bench.json
KEST_ARCHIVE_LIST=$work/all.list KEST_ARCHIVE_FOLDER=$work/KUPS/projects/p/filearchives/0.0.0.1 \
  $build/bench/kups_archive_write_bench --benchmark_format=json >"$json" 2>/dev/null
/usr/bin/python3 - "$json" "$cat_all_ms" "$cat_kept_ms" <<'PY'
import json, sys
times = {r["name"].split("/")[0]: r["real_time"] for r in json.load(open(sys.argv[1]))["benchmarks"]
         if not r.get("error_occurred")}
cat_all, cat_kept = float(sys.argv[2]), float(sys.argv[3])
write, rewrite = times["BM_AddAndWrite"], times["BM_RewriteWithoutEveryTenth"]
print("add and write %.0f ms, cat %.0f ms, ratio %.2f (goal <= 1.5)" % (write, cat_all, write / cat_all))
print("rewrite %.0f ms, cat of the kept files %.0f ms, ratio %.2f (goal <= 1.5)"
      % (rewrite, cat_kept, rewrite / cat_kept))
PY
