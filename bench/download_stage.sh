#!/usr/bin/env bash
# The Downloader stage against curl, both fetching from one nginx on a free
# loopback port in the same run (Release build in build/release, configured
# here when missing):
#  - 512 range requests of 16 ranges of 128 KiB (1 GiB in all, four passes
#    over a 256 MiB bundle) through DownloadRanges on the stage's 8
#    connections, against `curl --parallel --parallel-max 8` with the same
#    Range headers from a config file;
#  - a 64 MiB manifest through DownloadFile, against `curl -o /dev/null`.
# Best of five each. Prints the times and the ratios (curl time / stage
# time: at least 0.8 is the goal). Installs nginx with apt-get when it is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/nginx_common.sh
nginx_bench_setup download_stage_bench

count=512 ranges=16 size=$((128 * 1024)) blocks=2048
port=$(free_loopback_port)
mkdir -p "$work/www"
head -c $((blocks * size)) /dev/urandom >"$work/www/bundle"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/www/manifest"
chmod 644 "$work/www/bundle" "$work/www/manifest"
start_nginx "$work" "$port" 1 /bundle "sendfile on;"
cat "$work/www/bundle" "$work/www/manifest" >/dev/null  # into the page cache for both sides
base=http://127.0.0.1:$port

# The same requests as the stage's: request i asks for the blocks
# b, b + stride, ... with b = i mod stride.
stride=$((blocks / ranges))
for ((i = 0; i < count; i++)); do
  header="Range: bytes="
  for ((j = 0; j < ranges; j++)); do
    first=$(((j * stride + i % stride) * size))
    ((j)) && header+=","
    header+="$first-$((first + size - 1))"
  done
  printf 'url = "%s/bundle"\nheader = "%s"\nheader = "Accept: multipart/byteranges"\noutput = "/dev/null"\n' \
    "$base" "$header"
done >"$work/curl.conf"

curl_ranges=$(for _ in 1 2 3 4 5; do
  elapsed curl -s -f --no-progress-meter --parallel --parallel-max 8 -K "$work/curl.conf"
done | best)
ours_ranges=$(for _ in 1 2 3 4 5; do
  "$client" ranges "$base" bundle "$work/www/bundle" $count $ranges $size $blocks
done | best)
curl_file=$(for _ in 1 2 3 4 5; do elapsed curl -s -f -o /dev/null "$base/manifest"; done | best)
ours_file=$(for _ in 1 2 3 4 5; do "$client" file "$base" manifest "$work/www/manifest"; done | best)

echo "$count requests of $ranges x 128 KiB ranges on 8 connections: curl ${curl_ranges} s, stage ${ours_ranges} s"
awk -v a="$curl_ranges" -v b="$ours_ranges" 'BEGIN { printf "  ratio (curl / stage): %.2f (goal >= 0.8)\n", a / b }'
echo "64 MiB manifest: curl ${curl_file} s, stage ${ours_file} s"
awk -v a="$curl_file" -v b="$ours_file" 'BEGIN { printf "  ratio (curl / stage): %.2f (goal >= 0.8)\n", a / b }'
