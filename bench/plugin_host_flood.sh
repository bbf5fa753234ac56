#!/usr/bin/env bash
# The host's resident memory against a hostile external plugin host: a TLS
# server (bench/plugin_host_flood.py) that answers the plugin manager's
# description and OpenAPI fetches, takes its WebSocket upgrade and then
# sends one event message in 65,000-byte frames that never ends, or 650 MB
# of it and then nothing. The host is host-testrun, which names that server
# with "--external-plugins"; its RSS is printed every second for DURATION (10) s,
# with the close code the server got (a host past HOST_RSS_LIMIT_KB, 6 GiB,
# is stopped) and the peak (VmHWM). An honest server (one small event) gives
# the baseline.
# The tree cases: one whole event of 67,108,822 bytes of empty objects
# ("objects") or zeros ("zeros"), such events one after another
# ("objects-repeat"), and a forwarded call (GET /ext/v1/thing, asked with the
# password) answered with gzip MessagePack of 8 or 16 MiB of empty maps
# ("answer-8", "answer-16"; the call's status and answer are printed), and
# eight such calls of 4 MiB at once ("answers-4-at-once": the trees together
# pass the pool of results, so some are answered 503).
# `bench/plugin_host_flood.sh [BUILD_DIR]` runs BUILD_DIR's host-testrun
# (default: the Release build); CASES (default: all) picks the cases.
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

# run NAME TOTAL [SERVER OPTIONS]: one host against one server; with
# --answer=MIB a client asks the forwarded call once the host is up
# (CALLERS of them at once, 1 unless set).
run() {
  local name=$1 total=$2
  shift 2
  [[ -z ${CASES:-} || " $CASES " == *" $name "* ]] || return 0
  rm -f "$work/port"
  /usr/bin/python3 -B bench/plugin_host_flood.py "$root/localapi/server.pem" \
    "$root/localapi/server-key.pem" "$work/port" "$total" "$@" >"$work/$name.server" &
  local server=$!
  # The large cases build their messages before the port is written.
  for _ in $(seq 600); do [[ -s $work/port ]] && break; sleep 0.1; done
  start_host_testrun "$root/Plugins" \
    "--external-plugins=kpf-be-ext:tok:https://127.0.0.1:$(cat "$work/port")"
  local host=${pids[-1]} peak=0 rss line="" caller=""
  if [[ " $* " == *" --answer="* ]]; then
    (
      for i in $(seq "${CALLERS:-1}"); do
        (
          for _ in $(seq 50); do
            code=$(curl -s -o "$work/$name.body$i" -w '%{http_code}' --max-time 60 \
              --cacert "$root/localapi/ca.pem" -H "$auth" \
              "https://127.0.0.1:$host_port/ext/v1/thing")
            [[ $code != 404 && $code != 000 ]] && break
            sleep 0.2
          done
          echo "call: $code $(head -c 200 "$work/$name.body$i" | tr '\n' ' ')" \
            >"$work/$name.call$i"
        ) &
      done
      wait
      cat "$work/$name".call* >"$work/$name.call"
    ) &
    caller=$!
  fi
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
  [[ -n $caller ]] && { wait "$caller" 2>/dev/null || true; }
  # The peak between two samples: the kernel's high-water mark.
  local hwm
  hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$host/status" 2>/dev/null || echo 0)
  ((hwm > peak)) && peak=$hwm
  kill "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  echo "$name: RSS KB$line (peak $peak KB); server: $(tr '\n' ' ' <"$work/$name.server")" \
    "$(cat "$work/$name.call" 2>/dev/null)"
  grep -h "ClientWebSocketTransport\|tree" "$host_log" | head -3 || true
}

run honest 0 --honest
run endless 0
run 650MB 650000000
run objects 67108822 --event=objects
run objects-repeat 67108822 --event=objects --repeat
run zeros 67108822 --event=zeros
run answer-8 0 --honest --answer=8
run answer-16 0 --honest --answer=16
CALLERS=8 run answers-4-at-once 0 --honest --answer=4
