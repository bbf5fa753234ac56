#!/usr/bin/env bash
# The legacy patcher's download manager against curl, one run each, from nginx
# on loopback, times and ratios printed:
#   5,000 files of 400 KB fetched on their own against one `curl -K` list of
#     the same URLs writing to files (goal <= 1.3);
#   the same files served as 20 bins (kupsbuild.py packages), fetched and cut
#     out, against `curl -K` of the bins plus `dd` cutting out each member
#     (goal <= 1.5).
# FILES, SIZE (bytes) and BINS scale the run. Uses the Release build in
# build/release (configured here when missing) and nginx_common.sh's nginx.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/nginx_common.sh
nginx_bench_setup kups_download_manager_bench
files=${FILES:-5000}
size=${SIZE:-400000}
bins=${BINS:-20}

release=$work/www/remote/rel
mkdir -p "$release/files" "$work/out" "$work/curl/files" "$work/curl/bins" "$work/dd"
/usr/bin/python3 - "$release/files" "$files" "$size" <<'PY'
import os, sys
folder, files, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = os.urandom(size)
for i in range(files):
    open(os.path.join(folder, "f%05d" % i), "wb").write(body[i % 251:] + body[:i % 251])
PY
/usr/bin/python3 -B KUPS/tests/kupsbuild.py packages "$release" /rel/files/ "$bins"
chmod -R a+rX "$work/www"
port=$(free_loopback_port)
start_nginx "$work" "$port" 1 /remote/rel/packages/files/packagemanifest
host=127.0.0.1:$port

: >"$work/files.list"
: >"$work/files.cfg"
for f in $(ls "$release/files"); do
  echo "/remote/rel/files/$f" >>"$work/files.list"
  printf 'url = "http://%s/remote/rel/files/%s"\noutput = "%s/curl/files/%s"\n' \
    "$host" "$f" "$work" "$f" >>"$work/files.cfg"
done
: >"$work/bins.cfg"
for b in $(ls "$release/packages/files" | grep '^bin_'); do
  printf 'url = "http://%s/remote/rel/packages/files/%s"\noutput = "%s/curl/bins/%s"\n' \
    "$host" "$b" "$work" "$b" >>"$work/bins.cfg"
done
cat "$release"/files/* "$release"/packages/files/* >/dev/null  # into the page cache

curl_bins_dd() {
  curl -s -K "$work/bins.cfg"
  tail -n +2 "$release/packages/files/packagemanifest" | tr -d '\r' |
    while IFS=, read -r file bin offset length _; do
      dd if="$work/curl/bins/$bin" of="$work/dd/${file##*/}" iflag=skip_bytes,count_bytes \
        skip="$offset" count="$length" status=none
    done
}
# Each run starts with no writes of an earlier one pending.
sync
curl_files=$(elapsed curl -s -K "$work/files.cfg")
sync
curl_bins=$(elapsed curl_bins_dd)
last=$(ls "$release/files" | tail -1)
cmp -s "$release/files/$last" "$work/curl/files/$last" || { echo "curl: file differs" >&2; exit 1; }
cmp -s "$release/files/$last" "$work/dd/$last" || { echo "dd: member differs" >&2; exit 1; }

json=$work/bench.json
sync
KEST_DLM_HOST=$host KEST_DLM_LIST=$work/files.list KEST_DLM_OUT=$work/out \
  KEST_DLM_PACKAGES=/remote/rel/packages/files/ \
  $client --benchmark_format=json >"$json" 2>/dev/null

/usr/bin/python3 - "$json" "$curl_files" "$curl_bins" "$files" "$size" "$bins" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
for r in runs:
    if r.get("error_occurred"):
        sys.exit("%s: %s" % (r["name"], r.get("error_message")))
times = {r["name"].split("/")[0]: r["real_time"] / 1e3 for r in runs}
curl_files, curl_bins = float(sys.argv[2]), float(sys.argv[3])
files, size, bins = sys.argv[4], sys.argv[5], sys.argv[6]
ours = times["BM_ManagerFiles"]
print("%s files of %s bytes: manager %.3f s, curl -K %.3f s, ratio %.2f (goal <= 1.3)"
      % (files, size, ours, curl_files, ours / curl_files))
ours = times["BM_ManagerBins"]
print("the same in %s bins: manager %.3f s, curl -K and dd %.3f s, ratio %.2f (goal <= 1.5)"
      % (bins, ours, curl_bins, ours / curl_bins))
PY
