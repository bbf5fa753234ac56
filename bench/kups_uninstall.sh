#!/usr/bin/env bash
# The legacy patcher's uninstall of a project release against rm -rf, one run
# each, ratio printed: a release of FILES files (default 20,000; half managed,
# a quarter archived, a quarter deployed, none shared with another release)
# uninstalled, against `rm -rf` of a copy of the same tree (goal <= 3).
# Uses the Release build in build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench kups_uninstall_bench
files=${FILES:-20000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/KUPS"
/usr/bin/python3 - "$work/spec.json" "$files" <<'PY'
import json, sys
out, files = sys.argv[1], int(sys.argv[2])
kinds = ["managed", "managed", "none", "deploy"]
entries = [{"path": "d%d/f%d.bin" % (i % 50, i), "size": 64 + i % 1024, "kind": kinds[i % 4]}
           for i in range(files)]
json.dump({"project": "app", "version": "0.0.0.1", "files": entries}, open(out, "w"))
PY
/usr/bin/python3 KUPS/tests/kupsbuild.py tree "$work/KUPS" "$work/spec.json"
cp -a "$work/KUPS" "$work/copy"
sync

start=$(date +%s%N)
rm -rf "$work/copy"
end=$(date +%s%N)
rm_ms=$(((end - start) / 1000000))

json=$work/bench.json
KEST_UNINSTALL_ROOT=$work/KUPS KEST_UNINSTALL_PROJECT=app KEST_UNINSTALL_VERSION=0.0.0.1 \
  $build/bench/kups_uninstall_bench --benchmark_format=json >"$json" 2>/dev/null
[[ ! -e $work/KUPS/projects/app/releases/0.0.0.1 ]] || { echo "release left behind" >&2; exit 1; }
/usr/bin/python3 - "$json" "$rm_ms" <<'PY'
import json, sys
runs = [r for r in json.load(open(sys.argv[1]))["benchmarks"] if not r.get("error_occurred")]
if not runs:
    sys.exit("the uninstall failed")
uninstall, rm = runs[0]["real_time"], max(float(sys.argv[2]), 1.0)
print("uninstall %.0f ms, rm -rf %.0f ms, ratio %.2f (goal <= 3)" % (uninstall, rm, uninstall / rm))
PY
