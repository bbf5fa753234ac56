#!/usr/bin/env bash
# The host's local API under HTTP/2 load, in one run against an nginx with
# one worker serving HTTP/2 over TLS with the same pair (made here with the
# openssl command) and a file holding the same body:
#   h2load -t1 -n 100000 -c 10 -m 10 on GET /kestclient/app-port, with the
#   host's Basic credentials; goal >= 0.5 of nginx's requests/s.
# Then h2load -t1 -n 20000 -c 4 on GET /performance/v1/memory and on
# GET /kestclient/app-port of the same host; goal >= 0.5 for their ratio.
# The host is host-testrun (headless, no singleton) from the Release build in
# build/release (configured here when missing). Installs nghttp2-client and
# nginx with apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/bench_common.sh
source bench/host_h2_common.sh
install_missing h2load nghttp2-client nginx nginx

build_release_program host-testrun

make_host_install
# An empty plugin manifest: the plugin manager needs one.
mkdir -p "$root/Plugins"
echo '{"id":"0","preloaded_plugins":[],"plugins":[]}' >"$root/Plugins/plugin-manifest.json"

start_host_testrun "$root/Plugins"
compare_with_nginx /kestclient/app-port . 0.5 -n 100000 -c 10 -m 10

# The performance module's memory figures against app-port on the same host.
for path in /performance/v1/memory /kestclient/app-port; do
  h2load -t1 -n 20000 -c 4 -H "$auth" "https://127.0.0.1:$host_port$path" >"$work/h2-${path//\//_}.txt"
done
read -r memory_rate _ memory_done < <(h2load_summary "$work/h2-_performance_v1_memory.txt")
read -r port_rate _ port_done < <(h2load_summary "$work/h2-_kestclient_app-port.txt")
echo "GET /performance/v1/memory over h2: $memory_rate requests/s ($memory_done succeeded)"
echo "GET /kestclient/app-port over h2:   $port_rate requests/s ($port_done succeeded)"
awk -v a="$memory_rate" -v b="$port_rate" \
  'BEGIN { printf "ratio (memory / app-port): %.2f (goal >= 0.5)\n", a / b }'
