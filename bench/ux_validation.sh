#!/usr/bin/env bash
# ValidateUxFiles over a legacy release whose 14 UX files (160 MiB in all)
# are stored uncompressed in its archive, against md5sum of the same files
# extracted to disk, both from the page cache; prints both median times and
# the ratio ours / md5sum (goal <= 1.5). Uses the Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
: "${KEST_BENCH_DIR:=${KEST_BENCH_TMP:-$PWD/build}}"  # 1 GiB of data: build/ unless told
source bench/scratch.sh
source bench/release_build.sh
build_release_bench ux_validation_bench

work=$(mktemp -d "$KEST_BENCH_DIR/ux-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 -B - "$work" <<'PY'
import json, os, sys
sys.path.insert(0, "KUPS/tests")
import kupsbuild
work = sys.argv[1]
mib = 1 << 20
sizes = [("VantorClientUx.exe", 8), ("VantorClientUxRender.exe", 8), ("cef.pak", 40),
         ("cef_100_percent.pak", 4), ("cef_200_percent.pak", 4), ("cef_extensions.pak", 4),
         ("cef_resources.pak", 8), ("d3dcompiler_47.dll", 8), ("devtools_resources.pak", 16),
         ("icudtl.dat", 24), ("libEGL.dll", 4), ("libGLESv2.dll", 16),
         ("locales/en-US.pak", 4), ("natives_blob.bin", 12)]
assert sum(size for _, size in sizes) == 160
files = []
for path, size in sizes:
    entry = {"path": path, "kind": "none", "size": size * mib}
    files.append(entry)
    loose = os.path.join(work, "loose", path)
    os.makedirs(os.path.dirname(loose), exist_ok=True)
    open(loose, "wb").write(kupsbuild.entry_bytes(entry))
json.dump({"project": "vantor", "version": "0.0.0.1", "files": files},
          open(os.path.join(work, "tree.json"), "w"))
PY
/usr/bin/python3 -B KUPS/tests/kupsbuild.py tree "$work/KUPS" "$work/tree.json"
release=$work/KUPS/projects/vantor/releases/0.0.0.1
mkdir -p "$release/deploy"
cat "$work/KUPS/projects/vantor/filearchives/0.0.0.1/"* >/dev/null
find "$work/loose" -type f -exec cat {} + >/dev/null

KEST_UX_BENCH_DEPLOY=$release/deploy KEST_UX_BENCH_LOOSE=$work/loose \
  build/release/bench/ux_validation_bench --benchmark_report_aggregates_only=true
