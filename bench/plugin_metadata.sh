#!/usr/bin/env bash
# Loads a generated manifest of 1,000 plugins (each with 5 dependencies on
# earlier plugins, every file under the third of three plugin roots, so each
# lookup misses twice first) with LoadManifest + LoadDescriptions +
# ValidatePlugins, and compares it with a /usr/bin/python3 loop that tries
# the same candidates with os.path.exists and json.load()s the same 1,001
# files. Prints the ratio (ours / python; goal <= 1.5).
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench plugin_metadata_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" <<'PY'
import json, os, sys
root = sys.argv[1]
for r in "abc":
    os.makedirs(os.path.join(root, r), exist_ok=True)
names = ["kpf-be-p%04d" % i for i in range(1000)]
manifest = {"id": 1, "preloaded_plugins": [],
            "plugins": [{"name": n, "version": "1.0.0"} for n in names]}
with open(os.path.join(root, "c", "plugin-manifest.json"), "w") as f:
    json.dump(manifest, f)
for i, n in enumerate(names):
    deps = {names[j]: "1.0.0" for j in range(max(0, i - 5), i)}
    desc = {"name": n, "version": "1.0.0",
            "kestMeta": {"type": "backend", "threading": "sequential"},
            "pluginDependencies": deps}
    os.makedirs(os.path.join(root, "c", n))
    with open(os.path.join(root, "c", n, "description.json"), "w") as f:
        json.dump(desc, f)
PY
cat "$work"/c/*/description.json >/dev/null  # into the page cache for both sides

json=$work/bench.json
KEST_PLUGIN_TREE=$work $build/bench/plugin_metadata_bench --benchmark_min_time=1 \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$json"
ours=$(/usr/bin/python3 -c '
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
print("%.6f" % ([r["real_time"] for r in runs if r.get("aggregate_name") == "median"][0] / 1000.0))' "$json")

python_s=$(/usr/bin/python3 - "$work" <<'PY'
import json, os, sys, time
root = sys.argv[1]
roots = [os.path.join(root, r) for r in "abc"]

def find(relative):
    for r in roots:
        candidate = os.path.join(r, relative)
        if os.path.exists(candidate):
            return candidate
    return None

best = None
for _ in range(5):
    start = time.perf_counter()
    with open(find("plugin-manifest.json")) as f:
        manifest = json.load(f)
    loaded = {}
    for entry in manifest["plugins"]:
        with open(find(os.path.join(entry["name"], "description.json"))) as f:
            loaded[entry["name"]] = json.load(f)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print("%.6f" % best)
PY
)

echo "python3 os.path.exists + json.load of 1,001 files, best of 5: ${python_s} s"
echo "LoadManifest + LoadDescriptions + ValidatePlugins, median:    ${ours} s"
awk -v a="$ours" -v b="$python_s" 'BEGIN { printf "ratio (ours / python): %.2f (goal <= 1.5)\n", a / b }'
