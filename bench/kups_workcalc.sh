#!/usr/bin/env bash
# The legacy patcher's work calculation for a re-install against md5sum, one
# run each, ratio printed: a release of FILES deploy files (default 20,000,
# 1 GiB in all) that are all present while no release is installed, so the
# discovery MD5-checks every file, against `md5sum` of the same files (goal
# <= 1.3). Both read from the page cache. Uses the Release build in
# build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
: "${KEST_BENCH_DIR:=${KEST_BENCH_TMP:-$PWD/build}}"  # 1 GiB of data: build/ unless told
source bench/scratch.sh
source bench/release_build.sh
build_release_bench kups_workcalc_bench
files=${FILES:-20000}
total=${TOTAL_BYTES:-1073741824}

work=$(mktemp -d "$KEST_BENCH_DIR/kups-workcalc.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/KUPS"
/usr/bin/python3 - "$work/spec.json" "$files" "$total" <<'PY'
import json, sys
out, files, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
each = total // files
entries = [{"path": "d%d/f%d.bin" % (i % 100, i), "size": each + (1 if i < total % files else 0)}
           for i in range(files)]
json.dump({"project": "app", "version": "0.0.0.2", "files": entries}, open(out, "w"))
PY
/usr/bin/python3 KUPS/tests/kupsbuild.py tree "$work/KUPS" "$work/spec.json"
# A re-install: the files are in place but the release is not marked complete.
release=$work/KUPS/projects/app/releases/0.0.0.2
rm "$release/S_OK"
(cd "$release/deploy" && find . -type f -print0 | sort -z) >"$work/list"
(cd "$release/deploy" && xargs -0 cat <"$work/list" >/dev/null)
bytes=$(du -sb "$release/deploy" | cut -f1)

start=$(date +%s%N)
(cd "$release/deploy" && xargs -0 md5sum <"$work/list" >/dev/null)
end=$(date +%s%N)
md5_ms=$(((end - start) / 1000000))

json=$work/bench.json
KEST_WORKCALC_ROOT=$work/KUPS KEST_WORKCALC_PROJECT=app KEST_WORKCALC_VERSION=0.0.0.2 \
  build/release/bench/kups_workcalc_bench --benchmark_format=json >"$json" 2>/dev/null
/usr/bin/python3 - "$json" "$md5_ms" "$files" "$bytes" <<'PY'
import json, sys
runs = [r for r in json.load(open(sys.argv[1]))["benchmarks"] if not r.get("error_occurred")]
if not runs:
    sys.exit("the work calculation failed or planned work")
ours, md5 = runs[0]["real_time"], max(float(sys.argv[2]), 1.0)
print("work calculation of %s present files (%.2f GiB) %.0f ms, md5sum %.0f ms, ratio %.2f "
      "(goal <= 1.3)" % (sys.argv[3], int(sys.argv[4]) / 2**30, ours, md5, ours / md5))
PY
