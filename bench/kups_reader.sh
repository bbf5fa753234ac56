#!/usr/bin/env bash
# The runtime reader against plain tools, one run each, ratios printed:
#   200 MB of ZLIB archive entries read through Kest::KUPS::IO against
#     `pigz -d -z -p 1` of the same streams (goal <= 1.5);
#   1 GB of deploy and NONE-archived files against `cat > /dev/null` of the
#     same bytes stored loose (goal <= 1.3);
#   ProjectListing::Find of every path against std::unordered_map look-ups
#     (goal <= 2).
# SIZE_MB scales the stored run (default 1024). Uses the Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench kups_reader_bench
stored_mb=${SIZE_MB:-1024}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/zlib/KUPS" "$work/stored/KUPS" "$work/streams" "$work/loose"
/usr/bin/python3 - "$work" "$stored_mb" <<'PY'
import json, os, random, sys, zlib
work, stored_mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
def body(size):
    # text-like bytes: compressible, not trivial
    words = [bytes(rng.choice(b"abcdefghijklmnop ") for _ in range(7)) for _ in range(512)]
    out = b"".join(rng.choice(words) for _ in range(size // 7 + 1))
    return out[:size]
# 50 ZLIB entries of 4 MB
files, paths = [], []
for i in range(50):
    data = body(4 << 20)
    open(os.path.join(work, "streams", "%d.z" % i), "wb").write(zlib.compress(data))
    files.append({"path": "z/f%d.bin" % i, "kind": "zlib", "data": data.decode("latin-1")})
    paths.append("z/f%d.bin" % i)
json.dump({"project": "p", "version": "0.0.0.1", "files": files}, open(work + "/zlib.json", "w"))
open(work + "/zlib.paths", "w").write("\n".join(paths) + "\n")
# stored: half deploy, half NONE, 8 MB files
count = max(2, stored_mb // 8)
chunk = body(8 << 20)
files, paths = [], []
for i in range(count):
    kind = "deploy" if i % 2 else "none"
    files.append({"path": "s/f%d.bin" % i, "kind": kind, "data": chunk.decode("latin-1")})
    paths.append("s/f%d.bin" % i)
    open(os.path.join(work, "loose", "f%d.bin" % i), "wb").write(chunk)
json.dump({"project": "p", "version": "0.0.0.1", "files": files}, open(work + "/stored.json", "w"))
open(work + "/stored.paths", "w").write("\n".join(paths) + "\n")
PY
for kind in zlib stored; do
  /usr/bin/python3 -B KUPS/tests/kupsbuild.py tree "$work/$kind/KUPS" "$work/$kind.json"
done

seconds() { # command...: the best of three wall times
  local best="" t start end
  for _ in 1 2 3; do
    start=$(date +%s%N); "$@"; end=$(date +%s%N); t=$((end - start))
    if [[ -z $best || $t -lt $best ]]; then best=$t; fi
  done
  echo "$best"
}
pigz_all() { for f in "$work"/streams/*.z; do pigz -d -z -p 1 <"$f" >/dev/null; done; }
cat_all() { cat "$work"/loose/* >/dev/null; }
cat "$work"/loose/* "$work"/stored/KUPS/projects/p/*/*/* >/dev/null 2>&1 || true
pigz_ns=$(seconds pigz_all)
cat_ns=$(seconds cat_all)

run() { # kind filter
  KEST_READER_ROOT=$work/$1/KUPS KEST_READER_RELEASE=$work/$1/KUPS/projects/p/releases/0.0.0.1 \
    KEST_READER_PATHS=$work/$1.paths $build/bench/kups_reader_bench \
    --benchmark_filter="$2" --benchmark_format=json
}
run zlib 'BM_ReadFiles' >"$work/zlib.out"
run stored 'BM_ReadFiles' >"$work/stored.out"
run zlib 'BM_Find|BM_UnorderedMap' >"$work/find.out"
/usr/bin/python3 - "$work" "$pigz_ns" "$cat_ns" <<'PY'
import json, sys
work, pigz_ns, cat_ns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def best(name, field="real_time"):
    times = {}
    for r in json.load(open(name))["benchmarks"]:
        if r.get("run_type") == "iteration":
            key = r["name"].split("/")[0]
            times[key] = min(times.get(key, float("inf")), r[field])
    return times
z = best(work + "/zlib.out")["BM_ReadFiles"] / 1e3
s = best(work + "/stored.out")["BM_ReadFiles"] / 1e3
f = best(work + "/find.out")
per = lambda k: f[k] / 50  # ns per look-up (50 paths a pass)
print("ZLIB 200 MB: IO %.3f s, pigz %.3f s, ratio %.2f (goal <= 1.5)" % (z, pigz_ns / 1e9, z / (pigz_ns / 1e9)))
print("stored: IO %.3f s, cat %.3f s, ratio %.2f (goal <= 1.3)" % (s, cat_ns / 1e9, s / (cat_ns / 1e9)))
print("Find %.1f ns per look-up, unordered_map %.1f ns, ratio %.2f (goal <= 2)"
      % (per("BM_Find"), per("BM_UnorderedMap"), per("BM_Find") / per("BM_UnorderedMap")))
PY
