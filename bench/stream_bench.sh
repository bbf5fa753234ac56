#!/usr/bin/env bash
# Streamed response bodies, in one run against an nginx with one worker
# serving a 64 MiB file with the same bytes (the repeating alphabet of
# /test/v1/stream):
#  1. plain HTTP/1.1 with curl: /test/v1/stream?size=67108864;
#  2. HTTPS/1.1 with curl: the same;
#  3. HTTP/2 over TLS with `h2load -n 4 -c 1 -w 30 -W 30`: the same;
#  4. HTTPS/1.1 with curl: /test/v1/file, the file itself streamed through
#     the host's FileResponseStream (--serve-file).
# Each curl rate is the best of three downloads. Goal: every ratio >= 0.7.
# Uses the Release build in build/release (configured here when missing).
# Installs curl, nghttp2-client and nginx with apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/bench_common.sh
install_missing curl curl h2load nghttp2-client nginx nginx
build_testhost

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.pem" \
  -days 2 -subj "/CN=kclient" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null

size=67108864
mkdir -p "$work/www/test/v1"
/usr/bin/python3 - "$size" >"$work/www/test/v1/stream" <<'PY'
import sys
block = b"abcdefghijklmnopqrstuvwxyz" * 2521
out = sys.stdout.buffer
left = int(sys.argv[1])
while left:
    piece = block[:min(len(block), left)]
    out.write(piece)
    left -= len(piece)
PY
cp "$work/www/test/v1/stream" "$work/www/test/v1/file"
chmod -R a+rX "$work"

token=bench-token
start_testhost --token=$token --tls-cert="$work/server.pem" --tls-key="$work/server.key" \
  --serve-file="$work/www/test/v1/file"
wait_tls "$host_port"
nginx_port=$(free_port)
nginx_plain=$(free_port)
start_tls_nginx "$work" "$nginx_port" "$work/server.pem" "$work/server.key" \
  "listen 127.0.0.1:$nginx_plain; location /test/v1/ { default_type application/octet-stream; }"

# Best MB/s of three curl downloads of $1 (further curl options after it);
# fails when a body differs from the file.
curl_rate() {
  local url=$1 best=0 speed
  shift
  curl -sfk "$@" "$url" | cmp -s - "$work/www/test/v1/stream" ||
    { echo "body of $url differs" >&2; exit 1; }
  for _ in 1 2 3; do
    speed=$(curl -sfk "$@" -o /dev/null -w '%{speed_download}' "$url")
    best=$(awk -v a="$speed" -v b="$best" 'BEGIN { print (a > b ? a : b) }')
  done
  awk -v s="$best" 'BEGIN { printf "%.1f\n", s / 1e6 }'
}

# Prints both rates of a case and their ratio.
report() {
  local name=$1 host=$2 nginx=$3
  printf '%-22s remoting-testhost %8.1f MB/s   nginx %8.1f MB/s   ratio %.2f (goal >= 0.7)\n' \
    "$name" "$host" "$nginx" "$(awk -v a="$host" -v b="$nginx" 'BEGIN { print a / b }')"
}

user=(-u "kest:$token")
path="/test/v1/stream?size=$size"
report "HTTP/1.1" "$(curl_rate "http://127.0.0.1:$host_port$path" --http1.1 "${user[@]}")" \
  "$(curl_rate "http://127.0.0.1:$nginx_plain/test/v1/stream" --http1.1)"
report "HTTPS/1.1" "$(curl_rate "https://127.0.0.1:$host_port$path" --http1.1 "${user[@]}")" \
  "$(curl_rate "https://127.0.0.1:$nginx_port/test/v1/stream" --http1.1)"

auth="authorization: Basic $(printf 'kest:%s' $token | base64)"
h2load -n 4 -c 1 -w 30 -W 30 -H "$auth" "https://127.0.0.1:$host_port$path" \
  >"$work/host-h2.txt"
h2load -n 4 -c 1 -w 30 -W 30 "https://127.0.0.1:$nginx_port/test/v1/stream" \
  >"$work/nginx-h2.txt"
read -r _ host_h2 host_done < <(h2load_summary "$work/host-h2.txt")
read -r _ nginx_h2 nginx_done < <(h2load_summary "$work/nginx-h2.txt")
[[ $host_done == 4 && $nginx_done == 4 ]] ||
  { echo "h2load: $host_done and $nginx_done of 4 succeeded" >&2; exit 1; }
report "HTTP/2 (h2load)" "$host_h2" "$nginx_h2"

report "HTTPS/1.1 file" "$(curl_rate "https://127.0.0.1:$host_port/test/v1/file" --http1.1 "${user[@]}")" \
  "$(curl_rate "https://127.0.0.1:$nginx_port/test/v1/file" --http1.1)"
