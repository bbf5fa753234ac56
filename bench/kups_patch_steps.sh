#!/usr/bin/env bash
# The legacy patcher's patch and download steps against shell tools, one run
# each, from nginx on loopback, times and ratios printed:
#   the patch step for 2,000 files totalling 500 MiB with VCDIFF patches
#     (made by kupsbuild.py patches, i.e. "xdelta3 -e -S none") against one
#     `curl -K` fetch of the same patches plus `xdelta3 -d` over them in one
#     shell loop (goal <= 1.5);
#   the download step for 5,000 files totalling 2 GiB against one `curl -K`
#     list plus `md5sum` of the files (goal <= 1.5).
# PATCH_FILES, PATCH_SIZE, FILES and SIZE (bytes) scale the run. Uses the
# Release build in build/release (configured here when missing) and
# nginx_common.sh's nginx.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/nginx_common.sh
nginx_bench_setup kups_patch_steps_bench
patch_files=${PATCH_FILES:-2000}
patch_size=${PATCH_SIZE:-262144}
files=${FILES:-5000}
size=${SIZE:-429497}

www=$work/www
root=$work/KUPS
releases=$www/remote/projects/app/releases
deploy=$root/projects/app/releases/1.0.0.1/deploy
mkdir -p "$deploy" "$work/dst" "$releases/1.0.0.3/files" "$work/curl/patches" \
  "$work/curl/files" "$work/xdelta"

# Sources (installed), targets (a few changed places each), the patch spec,
# the whole files and the lists the program reads.
/usr/bin/python3 - "$work" "$deploy" "$patch_files" "$patch_size" "$releases/1.0.0.3/files" \
  "$files" "$size" <<'PY'
import hashlib, json, os, random, sys
work, deploy, patch_files, patch_size, served, files, size = sys.argv[1:]
patch_files, patch_size, files, size = int(patch_files), int(patch_size), int(files), int(size)
rng = random.Random(1)
body = os.urandom(max(patch_size, size) + 4096)
rows, patches = [], []
for i in range(patch_files):
    name = "p%05d.bin" % i
    source = body[i % 4093:][:patch_size]
    target = bytearray(source)
    for _ in range(4):
        at = rng.randrange(len(target) - 64)
        target[at:at + 64] = os.urandom(64)
    target = bytes(target) + b"tail %d" % i
    open(os.path.join(deploy, name), "wb").write(source)
    open(os.path.join(work, "dst", name), "wb").write(target)
    rows.append({"path": name, "source_file": os.path.join(deploy, name),
                 "target_file": os.path.join(work, "dst", name), "flags": 16})
    patches.append("%s\t%s\t%d\t%s\t%d" % (name, hashlib.md5(source).hexdigest(), len(source),
                                           hashlib.md5(target).hexdigest(), len(target)))
json.dump({"base": "remote", "project": "app", "source": "1.0.0.1", "destination": "1.0.0.2",
           "rows": rows}, open(os.path.join(work, "patches.json"), "w"))
open(os.path.join(work, "patches.list"), "w").write("\n".join(patches) + "\n")
listed = []
for i in range(files):
    name = "d%05d.bin" % i
    data = body[i % 4093:][:size]
    open(os.path.join(served, name), "wb").write(data)
    listed.append("%s\t%s\t%d" % (name, hashlib.md5(data).hexdigest(), len(data)))
open(os.path.join(work, "files.list"), "w").write("\n".join(listed) + "\n")
PY
/usr/bin/python3 -B KUPS/tests/kupsbuild.py patches "$www" "$work/patches.json"
chmod -R a+rX "$www"
port=$(free_loopback_port)
start_nginx "$work" "$port" 1 /remote/projects/app/releases/1.0.0.3/files/d00000.bin
host=127.0.0.1:$port

patch_dir=$releases/1.0.0.2/patches/1.0.0.1
: >"$work/patches.cfg"
for f in $(ls "$patch_dir"); do
  printf 'url = "http://%s/remote/projects/app/releases/1.0.0.2/patches/1.0.0.1/%s"\noutput = "%s/curl/patches/%s"\n' \
    "$host" "$f" "$work" "$f" >>"$work/patches.cfg"
done
: >"$work/files.cfg"
for f in $(ls "$releases/1.0.0.3/files"); do
  printf 'url = "http://%s/remote/projects/app/releases/1.0.0.3/files/%s"\noutput = "%s/curl/files/%s"\n' \
    "$host" "$f" "$work" "$f" >>"$work/files.cfg"
done
cat "$patch_dir"/* "$releases"/1.0.0.3/files/* "$deploy"/* >/dev/null  # into the page cache

curl_xdelta() {
  curl -s -K "$work/patches.cfg"
  for f in $(ls "$work/curl/patches"); do
    xdelta3 -d -f -s "$deploy/$f" "$work/curl/patches/$f" "$work/xdelta/$f"
  done
}
curl_md5sum() {
  curl -s -K "$work/files.cfg"
  (cd "$work/curl/files" && md5sum -- *) >"$work/md5sum.out"
}
# Each run starts with no writes of an earlier one pending.
sync
reference_patch=$(elapsed curl_xdelta)
sync
reference_download=$(elapsed curl_md5sum)
last=$(ls "$work/dst" | tail -1)
cmp -s "$work/dst/$last" "$work/xdelta/$last" || { echo "xdelta3: file differs" >&2; exit 1; }
rm -rf "$work/curl" "$work/xdelta"

json=$work/bench.json
sync
KEST_KPS_HOST=$host KEST_KPS_ROOT=$root KEST_KPS_PATCHES=$work/patches.list \
  KEST_KPS_PATCH_MANIFEST=$releases/1.0.0.2/patchmanifests/1.0.0.1.patchmanifest \
  KEST_KPS_FILES=$work/files.list \
  $client --benchmark_format=json >"$json" 2>/dev/null
cmp -s "$work/dst/$last" "$root/projects/app/releases/1.0.0.2/deploy/$last" ||
  { echo "patch step: file differs" >&2; exit 1; }
last=$(ls "$releases/1.0.0.3/files" | tail -1)
cmp -s "$releases/1.0.0.3/files/$last" "$root/projects/app/releases/1.0.0.3/deploy/$last" ||
  { echo "download step: file differs" >&2; exit 1; }

/usr/bin/python3 - "$json" "$reference_patch" "$reference_download" "$patch_files" \
  "$patch_size" "$files" "$size" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
for r in runs:
    if r.get("error_occurred"):
        sys.exit("%s: %s" % (r["name"], r.get("error_message")))
times = {r["name"].split("/")[0]: r["real_time"] / 1e3 for r in runs}
reference_patch, reference_download = float(sys.argv[2]), float(sys.argv[3])
patch_files, patch_size, files, size = sys.argv[4:8]
ours = times["BM_PatchStep"]
print("patch step, %s files of %s bytes (VCDIFF): %.3f s, curl -K and xdelta3 -d %.3f s, "
      "ratio %.2f (goal <= 1.5)" % (patch_files, patch_size, ours, reference_patch,
                                     ours / reference_patch))
ours = times["BM_DownloadStep"]
print("download step, %s files of %s bytes: %.3f s, curl -K and md5sum %.3f s, "
      "ratio %.2f (goal <= 1.5)" % (files, size, ours, reference_download,
                                     ours / reference_download))
PY
