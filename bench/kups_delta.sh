#!/usr/bin/env bash
# Applies one change of a 200 MiB file (2 % of it rewritten in scattered
# 64-byte pieces) three ways and prints the times and ratios, best of three:
#   XdeltaDecoder on the xdelta3 patch (made with -e -S none -B 268435456)
#   against `xdelta3 -d` on the same patch (goal <= 1.5), and
#   jpatch.exe on the JojoDiff patch of the same change against that
#   `xdelta3 -d` time (goal <= 1.5).
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench kups_delta_bench jpatch
command -v xdelta3 >/dev/null || scripts/ensure-packages.sh <(echo xdelta3)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 -B KUPS/tests/jojodiff.py bench "$work" 200 2 1
xdelta3 -e -f -S none -B 268435456 -s "$work/source" "$work/target" "$work/patch.vcdiff"
cat "$work/source" "$work/patch.vcdiff" "$work/patch.jojo" >/dev/null  # into the page cache

# Best wall time in nanoseconds of three runs of the command.
best_of_three() {
  local best="" start end t
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    t=$(( end - start ))
    if [[ -z $best || $t -lt $best ]]; then best=$t; fi
  done
  echo "$best"
}

xdelta=$(best_of_three xdelta3 -d -f -s "$work/source" "$work/patch.vcdiff" "$work/out.xdelta3")
jpatch=$(best_of_three $build/apps/jpatch/jpatch.exe "$work/source" "$work/patch.jojo" "$work/out.jpatch")
json=$work/bench.json
KEST_DELTA_SOURCE=$work/source KEST_DELTA_PATCH=$work/patch.vcdiff \
  KEST_DELTA_OUTPUT=$work/out.ours $build/bench/kups_delta_bench --benchmark_format=json >"$json"
for out in out.xdelta3 out.jpatch out.ours; do
  cmp -s "$work/target" "$work/$out" || { echo "$out differs from the target" >&2; exit 1; }
done
/usr/bin/python3 - "$json" "$xdelta" "$jpatch" "$(stat -c %s "$work/patch.vcdiff")" \
  "$(stat -c %s "$work/patch.jojo")" <<'PY'
import json, sys
runs = [r["real_time"] for r in json.load(open(sys.argv[1]))["benchmarks"]
        if r.get("run_type") == "iteration"]
ours = min(runs) / 1e3          # milliseconds to seconds
xdelta = int(sys.argv[2]) / 1e9
jpatch = int(sys.argv[3]) / 1e9
print("patches: xdelta3 %d bytes, JojoDiff %d bytes" % (int(sys.argv[4]), int(sys.argv[5])))
print("XdeltaDecoder %.3f s, xdelta3 -d %.3f s, ratio %.2f (goal <= 1.5)" % (ours, xdelta, ours / xdelta))
print("jpatch.exe %.3f s, xdelta3 -d %.3f s, ratio %.2f (goal <= 1.5)" % (jpatch, xdelta, jpatch / xdelta))
PY
