#!/usr/bin/env bash
# Range requests of the chunk patcher against curl, both fetching a 256 MiB
# bundle from one nginx on a free loopback port in the same run (Release
# build in build/release, configured here when missing): 128 requests of 16
# ranges of 128 KiB, one request at a time on one connection; the patcher
# through its HTTP client adapter and range callbacks (multipart parser and
# placement into buffers), curl with the same Range headers and
# `-o /dev/null`. Best of five each. Prints the times and the ratio
# (curl time / patcher time: at least 0.8 is the goal). Installs nginx with
# apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/nginx_common.sh
nginx_bench_setup range_requests_bench

count=128 ranges=16 size=$((128 * 1024))
port=$(free_loopback_port)
mkdir -p "$work/www"
head -c $((count * ranges * size)) /dev/urandom >"$work/www/bundle"
chmod 644 "$work/www/bundle"
start_nginx "$work" "$port" 1 /bundle "sendfile on;"
cat "$work/www/bundle" >/dev/null  # into the page cache for both sides
url=http://127.0.0.1:$port/bundle

# One curl run: every request on the one connection, in order, each with
# the Range header the patcher sends for it.
for ((i = 0; i < count; i++)); do
  header="Range: bytes="
  for ((j = 0; j < ranges; j++)); do
    first=$(((j * count + i) * size))
    ((j)) && header+=","
    header+="$first-$((first + size - 1))"
  done
  printf 'url = "%s"\nheader = "%s"\nheader = "Accept: multipart/byteranges"\noutput = "/dev/null"\nsilent\nfail\n' \
    "$url" "$header"
  ((i + 1 < count)) && printf 'next\n'
done >"$work/curl.conf"

curl_time=$(for _ in 1 2 3 4 5; do elapsed curl -K "$work/curl.conf"; done | best)
ours_time=$(for _ in 1 2 3 4 5; do
  "$client" "$url" "$work/www/bundle" $count $ranges $size | cut -d" " -f1
done | best)

echo "256 MiB as $count requests of $ranges x 128 KiB ranges: curl ${curl_time} s, patcher ${ours_time} s"
awk -v a="$curl_time" -v b="$ours_time" 'BEGIN { printf "  ratio (curl / patcher): %.2f (goal >= 0.8)\n", a / b }'
