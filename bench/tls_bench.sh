#!/usr/bin/env bash
# TLS cost of the local API, in one run against reference servers that use
# the same certificate and key (made here with the openssl command):
#  1. new handshakes: `openssl s_time -new -time 10` against remoting-testhost
#     (--tls-cert/--tls-key) and against `openssl s_server`; goal >= 0.8.
#  2. keep-alive requests: `wrk -t2 -c32 -d10s --latency` over HTTPS on
#     GET /test/v1/ping against the test host and against an nginx with one
#     worker serving the same body over TLS; goal >= 0.5.
# Uses the Release build in build/release (configured here when missing).
# Installs wrk and nginx with apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/bench_common.sh
install_missing wrk wrk nginx nginx
build_testhost

# The pair: an authority and a server certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
  -subj "/CN=Bench Authority" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
  -subj "/CN=kclient" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -out "$work/server.pem" -extfile "$work/ext" 2>/dev/null

token=bench-token
start_testhost --token=$token --tls-cert="$work/server.pem" --tls-key="$work/server.key"
wait_tls "$host_port"

s_server_port=$(free_port)
openssl s_server -quiet -accept "$s_server_port" -cert "$work/server.pem" \
  -key "$work/server.key" </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_tls "$s_server_port"

# Handshakes per second of one `s_time -new` run.
handshakes() {
  openssl s_time -connect "127.0.0.1:$1" -new -time 10 2>/dev/null |
    /usr/bin/python3 -c '
import re, sys
text = sys.stdin.read()
count, seconds = re.search(r"(\d+) connections in (\d+) real seconds", text).groups()
print(f"{int(count) / max(int(seconds), 1):.0f}")'
}
host_handshakes=$(handshakes "$host_port")
s_server_handshakes=$(handshakes "$s_server_port")
echo "new handshakes/s: remoting-testhost $host_handshakes, openssl s_server $s_server_handshakes"
awk -v a="$host_handshakes" -v b="$s_server_handshakes" \
  'BEGIN { printf "ratio (test host / s_server): %.2f (goal >= 0.8)\n", a / b }'

nginx_port=$(free_port)
mkdir -p "$work/www" "$work/tmp"
printf '{\r\n    "pong": true\r\n}' >"$work/www/ping"
# nginx's worker runs as an unprivileged user: the files must be readable.
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/ping"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location = /ping { default_type application/json; }
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_tls "$nginx_port"

auth="Authorization: Basic $(printf 'kest:%s' $token | base64)"
# Both answer the same body.
# HTTP/1.1: the host's TLS layer offers h2 too.
curl -sf --http1.1 --cacert "$work/ca.pem" -H "$auth" "https://127.0.0.1:$host_port/test/v1/ping" |
  cmp -s - "$work/www/ping" || { echo "test host body differs" >&2; exit 1; }
curl -sf --cacert "$work/ca.pem" "https://127.0.0.1:$nginx_port/ping" |
  cmp -s - "$work/www/ping" || { echo "nginx body differs" >&2; exit 1; }

wrk -t2 -c32 -d10s --latency -H "$auth" "https://127.0.0.1:$host_port/test/v1/ping" \
  >"$work/host.txt"
wrk -t2 -c32 -d10s --latency "https://127.0.0.1:$nginx_port/ping" >"$work/nginx.txt"

# Requests/s, the p99 latency in milliseconds and the non-2xx count of a
# wrk report.
summary() {
  /usr/bin/python3 - "$1" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
value, unit = re.search(r"99%\s+([\d.]+)(us|ms|s)", text).groups()
p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
print(f"{rate:.0f} {p99:.3f} {errors.group(1) if errors else 0}")
EOF
}
read -r host_rate host_p99 host_errors < <(summary "$work/host.txt")
read -r nginx_rate nginx_p99 nginx_errors < <(summary "$work/nginx.txt")
echo "HTTPS keep-alive: remoting-testhost $host_rate requests/s, p99 $host_p99 ms, non-2xx $host_errors"
echo "HTTPS keep-alive: nginx             $nginx_rate requests/s, p99 $nginx_p99 ms, non-2xx $nginx_errors"
awk -v a="$host_rate" -v b="$nginx_rate" \
  'BEGIN { printf "ratio (test host / nginx): %.2f (goal >= 0.5)\n", a / b }'
