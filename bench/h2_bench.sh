#!/usr/bin/env bash
# HTTP/2 cost of the local API, in one run against an nginx with one worker
# serving HTTP/2 over TLS with the same pair (made here with the openssl
# command) and the same bodies:
#  1. many small requests: `h2load -t1 -n 100000 -c 10 -m 32` on
#     /test/v1/ping; goal >= 0.5 of nginx's requests/s.
#  2. one large body: `h2load -n 4 -c 1 -w 30 -W 30` on
#     /test/v1/stream?size=67108864 against a 64 MiB file on nginx; goal
#     >= 0.7 of nginx's throughput.
# Uses the Release build in build/release (configured here when missing).
# Installs nghttp2-client and nginx with apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/bench_common.sh
install_missing h2load nghttp2-client nginx nginx
build_testhost

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.pem" \
  -days 2 -subj "/CN=kclient" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null

token=bench-token
start_testhost --token=$token --tls-cert="$work/server.pem" --tls-key="$work/server.key"
wait_tls "$host_port"

nginx_port=$(free_port)
mkdir -p "$work/www/test/v1"
printf '{\r\n    "pong": true\r\n}' >"$work/www/test/v1/ping"
# The test host's stream: the repeating alphabet.
/usr/bin/python3 -c '
import sys
block = b"abcdefghijklmnopqrstuvwxyz" * 2521
out = sys.stdout.buffer
left = 67108864
while left:
    piece = block[:min(len(block), left)]
    out.write(piece)
    left -= len(piece)' >"$work/www/test/v1/stream"
chmod -R a+rX "$work"
start_tls_nginx "$work" "$nginx_port" "$work/server.pem" "$work/server.key" \
  "location /test/v1/ { default_type application/json; }"

auth="authorization: Basic $(printf 'kest:%s' $token | base64)"
curl -sfk --http2 -H "$auth" "https://127.0.0.1:$host_port/test/v1/ping" |
  cmp -s - "$work/www/test/v1/ping" || { echo "test host body differs" >&2; exit 1; }
curl -sfk --http2 "https://127.0.0.1:$nginx_port/test/v1/ping" |
  cmp -s - "$work/www/test/v1/ping" || { echo "nginx body differs" >&2; exit 1; }


h2load -t1 -n 100000 -c 10 -m 32 -H "$auth" "https://127.0.0.1:$host_port/test/v1/ping" \
  >"$work/host.txt"
h2load -t1 -n 100000 -c 10 -m 32 "https://127.0.0.1:$nginx_port/test/v1/ping" >"$work/nginx.txt"
read -r host_rate _ host_done < <(h2load_summary "$work/host.txt")
read -r nginx_rate _ nginx_done < <(h2load_summary "$work/nginx.txt")
echo "h2 small requests: remoting-testhost $host_rate requests/s ($host_done succeeded)"
echo "h2 small requests: nginx             $nginx_rate requests/s ($nginx_done succeeded)"
awk -v a="$host_rate" -v b="$nginx_rate" \
  'BEGIN { printf "ratio (test host / nginx): %.2f (goal >= 0.5)\n", a / b }'

h2load -n 4 -c 1 -w 30 -W 30 -H "$auth" \
  "https://127.0.0.1:$host_port/test/v1/stream?size=67108864" >"$work/host-stream.txt"
h2load -n 4 -c 1 -w 30 -W 30 "https://127.0.0.1:$nginx_port/test/v1/stream?size=67108864" \
  >"$work/nginx-stream.txt"
read -r _ host_speed host_done < <(h2load_summary "$work/host-stream.txt")
read -r _ nginx_speed nginx_done < <(h2load_summary "$work/nginx-stream.txt")
echo "h2 64 MiB bodies: remoting-testhost $host_speed MB/s ($host_done succeeded)"
echo "h2 64 MiB bodies: nginx             $nginx_speed MB/s ($nginx_done succeeded)"
awk -v a="$host_speed" -v b="$nginx_speed" \
  'BEGIN { printf "ratio (test host / nginx): %.2f (goal >= 0.7)\n", a / b }'
