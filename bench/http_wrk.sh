#!/usr/bin/env bash
# Keep-alive request rate of the HTTP/1.1 transport against nginx: runs
# `wrk -t2 -c32 -d10s --latency` against GET /test/v1/ping of
# remoting-testhost (Release build in build/release, configured here when
# missing) and against an nginx with one worker serving a file with the same
# body and content type on another loopback port, in the same run. Prints
# both rates, both p99 latencies and the ratio (test host / nginx).
# Installs wrk and nginx with apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/wrk_common.sh
ensure_wrk_and_nginx
host_bin=$(build_release_testhost)

work=$(mktemp -d)
host_pid=""
nginx_pid=""
cleanup() {
  [[ -n $host_pid ]] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

token=bench-token
"$host_bin" --token=$token >"$work/port" 2>/dev/null &
host_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
host_port=$(head -1 "$work/port")
[[ -n $host_port ]] || { echo "test host did not start" >&2; exit 1; }

nginx_port=$(free_loopback_port)
mkdir -p "$work/www"
printf '{\r\n    "pong": true\r\n}' >"$work/www/ping"
chmod 644 "$work/www/ping"
start_nginx "$work" "$nginx_port" 1 /ping "location = /ping { default_type application/json; }"

auth="Authorization: Basic $(printf 'kest:%s' $token | base64)"
# Both answer the same body.
curl -sf -H "$auth" "http://127.0.0.1:$host_port/test/v1/ping" | cmp -s - "$work/www/ping" ||
  { echo "test host body differs" >&2; exit 1; }

run_wrk() {
  wrk -t2 -c32 -d10s --latency "$@"
}
run_wrk -H "$auth" "http://127.0.0.1:$host_port/test/v1/ping" >"$work/host.txt"
run_wrk "http://127.0.0.1:$nginx_port/ping" >"$work/nginx.txt"

read -r host_rate host_p99 host_errors < <(wrk_summary "$work/host.txt")
read -r nginx_rate nginx_p99 nginx_errors < <(wrk_summary "$work/nginx.txt")
echo "remoting-testhost: $host_rate requests/s, p99 $host_p99 ms, non-2xx $host_errors"
echo "nginx:             $nginx_rate requests/s, p99 $nginx_p99 ms, non-2xx $nginx_errors"
awk -v a="$host_rate" -v b="$nginx_rate" -v p="$host_p99" 'BEGIN {
  ratio = a / b
  printf "ratio (test host / nginx): %.2f (goal >= 0.5); test host p99 %s ms (goal < 10)\n", ratio, p
}'
