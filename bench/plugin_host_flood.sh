#!/usr/bin/env bash
# The host's resident memory against a hostile external plugin host: a TLS
# server (bench/plugin_host_flood.py) that answers the plugin manager's
# description and OpenAPI fetches, takes its WebSocket upgrade and then
# sends one event message in 65,000-byte frames that never ends, or 650 MB
# of it and then nothing. The host is host-testrun, which names that server
# with "--external-plugins"; its RSS is printed every second for DURATION (10) s,
# with the close code the server got (a host past HOST_RSS_LIMIT_KB, 6 GiB,
# is stopped). An honest server (one small event) gives the baseline.
# `bench/plugin_host_flood.sh [BUILD_DIR]` runs BUILD_DIR's host-testrun
# (default: the Release build).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/bench_common.sh
source bench/host_h2_common.sh

if [[ $# -gt 0 ]]; then
  host_bin=$(find "$1" -name host-testrun -type f -perm -u+x | head -1)
else
  build_release_program host-testrun
fi
duration=${DURATION:-10}
# A host past this resident size is stopped (KB).
limit=${HOST_RSS_LIMIT_KB:-6291456}

make_host_install
mkdir -p "$root/Plugins"
echo '{"id":"1","preloaded_plugins":[],"plugins":[{"name":"kpf-be-ext","version":"1.0.0"}]}' \
  >"$root/Plugins/plugin-manifest.json"

# run NAME TOTAL [--honest]: one host against one server.
run() {
  local name=$1 total=$2
  shift 2
  rm -f "$work/port"
  /usr/bin/python3 -B bench/plugin_host_flood.py "$root/localapi/server.pem" \
    "$root/localapi/server-key.pem" "$work/port" "$total" "$@" >"$work/$name.server" &
  local server=$!
  for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
  start_host_testrun "$root/Plugins" \
    "--external-plugins=kpf-be-ext:tok:https://127.0.0.1:$(cat "$work/port")"
  local host=${pids[-1]} peak=0 rss line=""
  for second in $(seq "$duration"); do
    sleep 1
    rss=$(awk '/VmRSS/ { print $2 }' "/proc/$host/status" 2>/dev/null || echo 0)
    ((rss > peak)) && peak=$rss
    line+=" ${second}s:${rss}"
    if ((rss > limit)); then
      line+=" (past ${limit} KB: stopped)"
      break
    fi
  done
  kill "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  echo "$name: RSS KB$line (peak $peak KB); server: $(tr '\n' ' ' <"$work/$name.server")"
}

run honest 0 --honest
run endless 0
run 650MB 650000000
