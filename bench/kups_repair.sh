#!/usr/bin/env bash
# The verify pass of a full repair (discovery to the solution check, no
# update needed) over an intact install of 20,000 files, 2 GiB in all,
# against `find KUPS -type f -exec md5sum {} +` over the same tree, both
# with the tree in the page cache. One run each; prints the ratio (goal
# <= 1.3). Uses the Release build in build/release (configured here when
# missing). FILES and MIB change the size of the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench kups_repair_bench

files=${FILES:-20000}
mib=${MIB:-2048}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/KUPS"
/usr/bin/python3 - "$work/spec.json" "$files" "$mib" <<'PY'
import json, sys
out, files, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib * 1024 * 1024 // files
spec = {"project": "app", "version": "1.0.0.1",
        "files": [{"path": "d%03d/f%05d.bin" % (i % 200, i), "size": size + (i % 7)}
                  for i in range(files)]}
json.dump(spec, open(out, "w"))
PY
/usr/bin/python3 -B KUPS/tests/kupsbuild.py tree "$work/KUPS" "$work/spec.json" >/dev/null
find "$work/KUPS" -type f -exec cat {} + >/dev/null  # into the page cache

start=$(date +%s%N)
(cd "$work" && find KUPS -type f -exec md5sum {} + >/dev/null)
end=$(date +%s%N)
md5=$(( end - start ))

json=$work/bench.json
KEST_REPAIR_ROOT=$work/KUPS $build/bench/kups_repair_bench --benchmark_format=json >"$json" 2>/dev/null
test -f "$work/KUPS/projects/app/releases/1.0.0.1/S_OK" || { echo "the repair removed S_OK" >&2; exit 1; }
/usr/bin/python3 - "$json" "$md5" "$(du -sm "$work/KUPS" | cut -f1)" <<'PY'
import json, sys
runs = [r for r in json.load(open(sys.argv[1]))["benchmarks"] if r.get("run_type") == "iteration"]
if not runs or runs[0].get("error_occurred"):
    sys.exit("the repair run failed")
ours = runs[0]["real_time"] / 1e3
md5 = int(sys.argv[2]) / 1e9
print("tree: %d files, %s MiB" % (runs[0]["files"], sys.argv[3]))
print("repair verify pass %.3f s, find | md5sum %.3f s, ratio %.2f (goal <= 1.3)" % (ours, md5, ours / md5))
PY
