#!/usr/bin/env bash
# Downloads through the legacy patcher's connection against curl, one run
# each, from nginx on loopback (KUPS/tests/patchserver.py nginx), and prints
# the times and ratios:
#   GetFile of a 1 GiB file against `curl -o` (goal <= 1.1), and
#   2,000 files of 4 KiB over one connection against one `curl -K` list that
#   reuses its connection (goal <= 1.3).
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench kups_download_bench

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers may run as another user
server=""
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www/small" "$work/out/small" "$work/curl/small"
truncate -s 1G "$work/www/big"
head -c 4096 /dev/urandom >"$work/small.bin"
for i in $(seq 0 1999); do cp "$work/small.bin" "$work/www/small/$i"; done

/usr/bin/python3 KUPS/tests/patchserver.py nginx --work "$work/nginx" --root "$work/www" \
  >"$work/server.out" &
server=$!
for _ in $(seq 1 200); do grep -q '^PORT ' "$work/server.out" && break; sleep 0.05; done
port=$(sed -n 's/^PORT //p' "$work/server.out")
[[ -n $port ]] || { echo "nginx did not start" >&2; exit 1; }
host=127.0.0.1:$port

: >"$work/small.list"
: >"$work/curl.cfg"
for i in $(seq 0 1999); do
  echo "/small/$i" >>"$work/small.list"
  printf 'url = "http://%s/small/%d"\noutput = "%s/curl/small/%d"\n' "$host" "$i" "$work" "$i" \
    >>"$work/curl.cfg"
done
cat "$work/www/big" >/dev/null  # into the page cache

elapsed() {  # nanoseconds of one run of the command
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(( end - start ))
}
curl_big=$(elapsed curl -s -o "$work/curl/big" "http://$host/big")
[[ $(stat -c %s "$work/curl/big") == 1073741824 ]] || { echo "curl: big file differs" >&2; exit 1; }
rm -f "$work/curl/big"
curl_small=$(elapsed curl -s -K "$work/curl.cfg")

json=$work/bench.json
KEST_DL_HOST=$host KEST_DL_BIG=/big KEST_DL_SMALL=$work/small.list KEST_DL_OUT=$work/out \
  $build/bench/kups_download_bench --benchmark_format=json >"$json"
[[ $(stat -c %s "$work/out/big.ours") == 1073741824 ]] || { echo "big file differs" >&2; exit 1; }
cmp -s "$work/small.bin" "$work/out/small/1999" || { echo "small file differs" >&2; exit 1; }
cmp -s "$work/small.bin" "$work/curl/small/1999" || { echo "curl: small file differs" >&2; exit 1; }

/usr/bin/python3 - "$json" "$curl_big" "$curl_small" <<'PY'
import json, sys
times = {r["name"]: r["real_time"] / 1e3 for r in json.load(open(sys.argv[1]))["benchmarks"]}
curl_big = int(sys.argv[2]) / 1e9
curl_small = int(sys.argv[3]) / 1e9
big = times["BM_GetFileBig/iterations:1/real_time"]
small = times["BM_GetFileSmall/iterations:1/real_time"]
print("1 GiB: GetFile %.3f s, curl -o %.3f s, ratio %.2f (goal <= 1.1)" % (big, curl_big, big / curl_big))
print("2000 x 4 KiB: GetFile %.3f s, curl -K %.3f s, ratio %.2f (goal <= 1.3)"
      % (small, curl_small, small / curl_small))
PY
