#!/usr/bin/env bash
# Request path cost of remoting-testhost against nginx with one worker, in one
# run, GET of the ping body (the same bytes and content type on both sides):
#  1. plain HTTP/1.1 keep-alive: `wrk -t2 -c32 -d10s --latency`; goal ratio
#     >= 0.8, test host p99 < 2 ms, CPU time per request <= 2 x nginx's;
#  2. HTTPS keep-alive, same certificate and key: goal ratio >= 0.7;
#  3. HTTP/2 over TLS: `h2load -t1 -c10 -m10 -D10`; goal ratio >= 0.5.
# CPU time per request comes from utime + stime of /proc/PID/stat (every
# thread of the test host; nginx's master and worker) before and after each
# load. Uses the Release build in build/release (configured when missing).
# Installs wrk, nghttp2-client and nginx with apt-get when they are missing.
# DURATION (seconds, default 10) shortens or lengthens every load.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/bench_common.sh
source bench/wrk_common.sh
install_missing wrk wrk h2load nghttp2-client nginx nginx
build_testhost
duration=${DURATION:-10}

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.pem" \
  -days 2 -subj "/CN=kclient" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null

# One test host serves plain HTTP and TLS on its one port.
token=bench-token
start_testhost --token=$token --tls-cert="$work/server.pem" --tls-key="$work/server.key"
host_pid=${pids[-1]}
wait_tls "$host_port"

plain_port=$(free_port)
tls_port=$(free_port)
h2_port=$(free_port)
prepare_nginx "$work" "    listen 127.0.0.1:$plain_port;
    listen 127.0.0.1:$tls_port ssl;
    listen 127.0.0.1:$h2_port ssl http2;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    http2_max_requests 1000000;"
chmod 644 "$work/server.pem" "$work/server.key"
nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null &
nginx_pid=$!
pids+=("$nginx_pid")
wait_tls "$tls_port"

auth="Authorization: Basic $(printf 'kest:%s' $token | base64)"
host_url=127.0.0.1:$host_port/test/v1/ping
nginx_url=/ping
# Both answer the same body on every protocol.
for check in "http://$host_url --http1.1 -H" "https://$host_url --http1.1 -H" \
  "https://$host_url --http2 -H"; do
  read -r url protocol _ <<<"$check"
  curl -sfk "$protocol" -H "$auth" "$url" | cmp -s - "$work/www/ping" ||
    { echo "test host body differs ($url $protocol)" >&2; exit 1; }
done
for url in "http://127.0.0.1:$plain_port$nginx_url" "https://127.0.0.1:$tls_port$nginx_url"; do
  curl -sfk "$url" | cmp -s - "$work/www/ping" || { echo "nginx body differs ($url)" >&2; exit 1; }
done
curl -sfk --http2 "https://127.0.0.1:$h2_port$nginx_url" | cmp -s - "$work/www/ping" ||
  { echo "nginx body differs (http2)" >&2; exit 1; }

# CPU clock ticks (user + system) of a process and its children processes'
# threads: the test host's threads are in its own figures; nginx's worker is
# a child process of its master.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)

# Runs a load command; its report goes to OUTPUT-FILE and the CPU ticks PID
# spent meanwhile to OUTPUT-FILE.ticks.
# Usage: measure PID OUTPUT-FILE load-command...
measure() {
  local pid=$1 output=$2
  shift 2
  local before after
  before=$(cpu_ticks "$pid")
  "$@" >"$output"
  after=$(cpu_ticks "$pid")
  echo $((after - before)) >"$output.ticks"
}

# µs of CPU per request from a tick count and a rate over the duration.
cpu_per_request() {
  awk -v ticks="$(cat "$1.ticks")" -v hz="$ticks_per_second" -v rate="$2" -v d="$duration" \
    'BEGIN { printf "%.1f", ticks / hz * 1e6 / (rate * d) }'
}

wrk_load() { wrk -t2 -c32 -d"${duration}s" --latency "$@"; }
h2_load() { h2load -t1 -c10 -m10 -D"$duration" "$@"; }

measure "$host_pid" "$work/host-http.txt" wrk_load -H "$auth" "http://$host_url"
measure "$nginx_pid" "$work/nginx-http.txt" wrk_load "http://127.0.0.1:$plain_port$nginx_url"
measure "$host_pid" "$work/host-https.txt" wrk_load -H "$auth" "https://$host_url"
measure "$nginx_pid" "$work/nginx-https.txt" wrk_load "https://127.0.0.1:$tls_port$nginx_url"
measure "$host_pid" "$work/host-h2.txt" h2_load -H "$auth" "https://$host_url"
measure "$nginx_pid" "$work/nginx-h2.txt" h2_load "https://127.0.0.1:$h2_port$nginx_url"

# One block of lines per protocol: both rates, p99s and CPU per request,
# then the ratio against its goal.
report_wrk() {
  local name=$1 goal=$2 host_rate host_p99 host_errors nginx_rate nginx_p99 nginx_errors
  read -r host_rate host_p99 host_errors < <(wrk_summary "$work/host-$name.txt")
  read -r nginx_rate nginx_p99 nginx_errors < <(wrk_summary "$work/nginx-$name.txt")
  local host_cpu nginx_cpu
  host_cpu=$(cpu_per_request "$work/host-$name.txt" "$host_rate")
  nginx_cpu=$(cpu_per_request "$work/nginx-$name.txt" "$nginx_rate")
  echo "$name remoting-testhost: $host_rate requests/s, p99 $host_p99 ms, $host_cpu us CPU/request, non-2xx $host_errors"
  echo "$name nginx:             $nginx_rate requests/s, p99 $nginx_p99 ms, $nginx_cpu us CPU/request, non-2xx $nginx_errors"
  awk -v a="$host_rate" -v b="$nginx_rate" -v g="$goal" -v name="$name" \
    -v hc="$host_cpu" -v nc="$nginx_cpu" -v p="$host_p99" 'BEGIN {
    printf "%s ratio (test host / nginx): %.2f (goal >= %s); CPU/request %.2f x nginx", name, a / b, g, hc / nc
    if (name == "http") printf " (goal <= 2); test host p99 %s ms (goal < 2)", p
    printf "\n"
  }'
}
report_wrk http 0.8
report_wrk https 0.7

read -r host_rate _ host_done < <(h2load_summary "$work/host-h2.txt")
read -r nginx_rate _ nginx_done < <(h2load_summary "$work/nginx-h2.txt")
host_cpu=$(cpu_per_request "$work/host-h2.txt" "$host_rate")
nginx_cpu=$(cpu_per_request "$work/nginx-h2.txt" "$nginx_rate")
echo "h2 remoting-testhost: $host_rate requests/s, $host_cpu us CPU/request ($host_done succeeded)"
echo "h2 nginx:             $nginx_rate requests/s, $nginx_cpu us CPU/request ($nginx_done succeeded)"
awk -v a="$host_rate" -v b="$nginx_rate" -v hc="$host_cpu" -v nc="$nginx_cpu" \
  'BEGIN { printf "h2 ratio (test host / nginx): %.2f (goal >= 0.5); CPU/request %.2f x nginx\n", a / b, hc / nc }'
