#!/usr/bin/env bash
# kups-cat against plain tools, one run each, ratios printed:
#   1 GiB in 10,000 NONE-archived files through kups-cat against `cat` of the
#     same bytes stored loose (goal <= 1.3);
#   starting the reader over a release of 100,000 deploy files (each is
#     stat-checked) against `find <release> -type f -printf '%s\n'` (goal <= 2).
# FILES and SIZE_KB scale the first run (defaults 10000 and 105). Uses the
# Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=$PWD/build/release
build_release_bench kups-cat
files=${FILES:-10000}
size_kb=${SIZE_KB:-105}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/stored/KUPS" "$work/loose" "$work/many/KUPS" "$work/empty"
/usr/bin/python3 - "$work" "$files" "$size_kb" <<'PY'
import json, os, sys
work, files, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) * 1024
body = (bytes(range(251)) * (size // 251 + 1))[:size]
entries, paths = [], []
for i in range(files):
    path = "d%d/f%d.bin" % (i % 100, i)
    entries.append({"path": path, "kind": "none", "data": body.decode("latin-1")})
    paths.append(path)
    open(os.path.join(work, "loose", "f%d.bin" % i), "wb").write(body)
json.dump({"project": "p", "version": "0.0.0.1", "files": entries}, open(work + "/stored.json", "w"))
open(work + "/stored.paths", "w").write("\n".join(paths) + "\n")
many = [{"path": "d%d/f%d" % (i % 1000, i), "data": "x"} for i in range(100000)]
json.dump({"project": "p", "version": "0.0.0.1", "files": many}, open(work + "/many.json", "w"))
PY
/usr/bin/python3 -B KUPS/tests/kupsbuild.py tree "$work/stored/KUPS" "$work/stored.json"
/usr/bin/python3 -B KUPS/tests/kupsbuild.py tree "$work/many/KUPS" "$work/many.json"

seconds() { # command...: the best of three wall times in ns
  local best="" t start end
  for _ in 1 2 3; do
    start=$(date +%s%N); "$@" >/dev/null; end=$(date +%s%N); t=$((end - start))
    if [[ -z $best || $t -lt $best ]]; then best=$t; fi
  done
  echo "$best"
}
stored_wd=$work/stored/KUPS/projects/p/releases/0.0.0.1/deploy
many_release=$work/many/KUPS/projects/p/releases/0.0.0.1
ours_cat() { (cd "$work/empty" && xargs -a "$work/stored.paths" "$build/apps/kupscat/kups-cat" --wd "$stored_wd" 2>/dev/null); }
plain_cat() { cat "$work"/loose/*; }
ours_init() { "$build/apps/kupscat/kups-cat" --wd "$many_release/deploy" 2>/dev/null; }
plain_find() { find "$many_release" -type f -printf '%s\n'; }
ours_cat >/dev/null; plain_cat >/dev/null  # warm the page cache
a=$(seconds ours_cat); b=$(seconds plain_cat)
c=$(seconds ours_init); d=$(seconds plain_find)
/usr/bin/python3 -c "
a,b,c,d=[int(x)/1e9 for x in '$a $b $c $d'.split()]
print('kups-cat %.3f s, cat %.3f s, ratio %.2f (goal <= 1.3)' % (a, b, a / b))
print('reader start-up %.3f s, find %.3f s, ratio %.2f (goal <= 2)' % (c, d, c / d))"
