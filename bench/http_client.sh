#!/usr/bin/env bash
# HttpClient against curl, both fetching from one nginx on a free loopback
# port in the same run (Release build in build/release, configured here when
# missing):
#   1. 512 MiB in one GET into /dev/null (HttpClient with downloadFilePath,
#      `curl -o /dev/null`), best of five each;
#   2. 20,000 small GETs over at most 8 connections (HttpClient with
#      maxHostConnections 8, `curl --parallel --parallel-max 8`), best of five.
# Prints the times and the ratios (curl time / HttpClient time: at least 0.9
# is the goal). Installs nginx with apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/nginx_common.sh
nginx_bench_setup http_client_bench

port=$(free_loopback_port)
mkdir -p "$work/www"
head -c $((512 * 1024 * 1024)) /dev/zero >"$work/www/big"
printf '{"pong":true}' >"$work/www/small"
chmod 644 "$work/www/big" "$work/www/small"
start_nginx "$work" "$port" 2 /small "sendfile on;"
cat "$work/www/big" >/dev/null  # into the page cache for both sides

big=http://127.0.0.1:$port/big
curl_big=$(for _ in 1 2 3 4 5; do elapsed curl -sf -o /dev/null "$big"; done | best)
ours_big=$(for _ in 1 2 3 4 5; do "$client" download "$big" | cut -d' ' -f1; done | best)

count=20000
small="http://127.0.0.1:$port/small?[1-$count]"
curl_small=$(for _ in 1 2 3 4 5; do
  elapsed curl -sf --no-progress-meter --parallel --parallel-max 8 -o /dev/null "$small"
done | best)
ours_small=$(for _ in 1 2 3 4 5; do "$client" gets "http://127.0.0.1:$port/small" $count 8; done | best)

echo "512 MiB download:   curl ${curl_big} s, HttpClient ${ours_big} s"
awk -v a="$curl_big" -v b="$ours_big" 'BEGIN { printf "  ratio (curl / HttpClient): %.2f (goal >= 0.9)\n", a / b }'
echo "$count small GETs: curl ${curl_small} s, HttpClient ${ours_small} s"
awk -v a="$curl_small" -v b="$ours_small" 'BEGIN { printf "  ratio (curl / HttpClient): %.2f (goal >= 0.9)\n", a / b }'
