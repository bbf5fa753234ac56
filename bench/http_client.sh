#!/usr/bin/env bash
# HttpClient against curl, both fetching from one nginx on a free loopback
# port in the same run (Release build in build/release, configured here when
# missing):
#   1. 512 MiB in one GET into /dev/null (HttpClient with downloadFilePath,
#      `curl -o /dev/null`), best of three each;
#   2. 20,000 small GETs over at most 8 connections (HttpClient with
#      maxHostConnections 8, `curl --parallel --parallel-max 8`), best of three.
# Prints the times and the ratios (curl time / HttpClient time: at least 0.9
# is the goal). Installs nginx with apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v nginx >/dev/null; then
  # The package must not start a system nginx: no service starts meanwhile.
  blocker=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    blocker=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$blocker"
    chmod +x "$blocker"
  fi
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx >/dev/null
  [[ -n $blocker ]] && rm -f "$blocker"
fi

build=build/release
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_TESTS=OFF -DKEST_BENCH=ON >/dev/null
fi
cmake --build $build --target http_client_bench -j"${JOBS:-4}" >/dev/null
client=$build/bench/http_client_bench

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/tmp"
head -c $((512 * 1024 * 1024)) /dev/zero >"$work/www/big"
printf '{"pong":true}' >"$work/www/small"
# nginx's worker runs as an unprivileged user: the files must be readable.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/big" "$work/www/small"
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/small" && break
  sleep 0.1
done
cat "$work/www/big" >/dev/null  # into the page cache for both sides

best() { sort -g | head -1; }
elapsed() {  # seconds a command took
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}

big=http://127.0.0.1:$port/big
curl_big=$(for _ in 1 2 3; do elapsed curl -sf -o /dev/null "$big"; done | best)
ours_big=$(for _ in 1 2 3; do "$client" download "$big" | cut -d' ' -f1; done | best)

count=20000
small="http://127.0.0.1:$port/small?[1-$count]"
curl_small=$(for _ in 1 2 3; do
  elapsed curl -sf --no-progress-meter --parallel --parallel-max 8 -o /dev/null "$small"
done | best)
ours_small=$(for _ in 1 2 3; do "$client" gets "http://127.0.0.1:$port/small" $count 8; done | best)

echo "512 MiB download:   curl ${curl_big} s, HttpClient ${ours_big} s"
awk -v a="$curl_big" -v b="$ours_big" 'BEGIN { printf "  ratio (curl / HttpClient): %.2f (goal >= 0.9)\n", a / b }'
echo "$count small GETs: curl ${curl_small} s, HttpClient ${ours_small} s"
awk -v a="$curl_small" -v b="$ours_small" 'BEGIN { printf "  ratio (curl / HttpClient): %.2f (goal >= 0.9)\n", a / b }'
