#!/usr/bin/env bash
# Cost of reaching a plugin function through its C table: in one run,
# `h2load --h1 -n 50000 -c 8 -m 8` with Basic credentials on the echo
# fixture's GET /echo/v1/ping?n=1234 and on the test host's own
# GET /test/v1/ping (both answer a 22-byte body), over plain HTTP/1.1, in
# three interleaved rounds after a warm-up. Prints the ratio of the best
# request rates; goal >= 0.8.
# Uses the Release build in build/release (configured here when missing).
# Installs nghttp2-client with apt-get when h2load is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/bench_common.sh
install_missing h2load nghttp2-client
build_testhost

token=bench-token
start_testhost --token=$token --plugin-fixture=echo
auth="authorization: Basic $(printf 'kest:%s' $token | base64)"
plugin="http://127.0.0.1:$host_port/echo/v1/ping?n=1234"
native="http://127.0.0.1:$host_port/test/v1/ping"

plugin_size=$(curl -sf -H "$auth" "$plugin" | wc -c)
native_size=$(curl -sf -H "$auth" "$native" | wc -c)
[[ $plugin_size == "$native_size" ]] ||
  { echo "bodies differ in size: $plugin_size and $native_size bytes" >&2; exit 1; }

# A warm-up of both, then three interleaved rounds; the best round of each
# counts, so a burst of other work on the machine does not decide the ratio.
h2load --h1 -n 5000 -c 8 -m 8 -H "$auth" "$plugin" >/dev/null
h2load --h1 -n 5000 -c 8 -m 8 -H "$auth" "$native" >/dev/null
plugin_rate=0
native_rate=0
for round in 1 2 3; do
  h2load --h1 -n 50000 -c 8 -m 8 -H "$auth" "$plugin" >"$work/plugin.txt"
  h2load --h1 -n 50000 -c 8 -m 8 -H "$auth" "$native" >"$work/native.txt"
  read -r rate _ plugin_done < <(h2load_summary "$work/plugin.txt")
  ((rate > plugin_rate)) && plugin_rate=$rate
  read -r rate _ native_done < <(h2load_summary "$work/native.txt")
  ((rate > native_rate)) && native_rate=$rate
  echo "round $round: plugin $(h2load_summary "$work/plugin.txt" | cut -d' ' -f1)," \
    "native $(h2load_summary "$work/native.txt" | cut -d' ' -f1) requests/s"
done
echo "plugin GET /echo/v1/ping: $plugin_rate requests/s (best round; $plugin_done succeeded in the last)"
echo "native GET /test/v1/ping: $native_rate requests/s (best round; $native_done succeeded in the last)"
awk -v a="$plugin_rate" -v b="$native_rate" \
  'BEGIN { printf "ratio (plugin / native): %.2f (goal >= 0.8)\n", a / b }'
