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

source bench/nginx_common.sh
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || missing+=(nginx)
install_without_services "${missing[@]}"

build=build/release
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_TESTS=OFF >/dev/null
fi
cmake --build $build --target remoting-testhost -j"${JOBS:-4}" >/dev/null
host_bin=$(find $build -name remoting-testhost -type f -perm -u+x | head -1)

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

# Requests/s and the p99 latency in milliseconds of a wrk report.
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
echo "remoting-testhost: $host_rate requests/s, p99 $host_p99 ms, non-2xx $host_errors"
echo "nginx:             $nginx_rate requests/s, p99 $nginx_p99 ms, non-2xx $nginx_errors"
awk -v a="$host_rate" -v b="$nginx_rate" -v p="$host_p99" 'BEGIN {
  ratio = a / b
  printf "ratio (test host / nginx): %.2f (goal >= 0.5); test host p99 %s ms (goal < 10)\n", ratio, p
}'
