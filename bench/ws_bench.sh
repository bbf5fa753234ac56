#!/usr/bin/env bash
# WAMP CALL round trips per second over plain WebSocket on
# GET /test/v1/ping against remoting-testhost, on 1 connection and on 8 (one
# call in flight each), beside a python3-websockets echo server driven by the
# same client (bench/ws_client_bench.cpp, on the frame codec's client role).
# Prints both figures and the ratio host/echo for each; goal >= 1.0.
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/release_build.sh
build=build/release
build_release_bench remoting-testhost ws_client_bench
host_bin=$(find $build -name remoting-testhost -type f -perm -u+x | head -1)
client_bin=$(find $build -name ws_client_bench -type f -perm -u+x | head -1)
seconds=${SECONDS_EACH:-5}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

token=bench-token
"$host_bin" --token=$token >"$work/port" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
host_port=$(head -1 "$work/port")
[[ -n $host_port ]] || { echo "test host did not start" >&2; exit 1; }

cat >"$work/echo.py" <<'PY'
import asyncio, logging
import websockets

logging.getLogger("websockets").setLevel(logging.CRITICAL)

async def echo(ws, path=None):
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.exceptions.ConnectionClosed:
        pass

async def main():
    async with websockets.serve(echo, "127.0.0.1", 0, subprotocols=["wamp"],
                                compression=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
PY
/usr/bin/python3 "$work/echo.py" >"$work/echo-port" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/echo-port ]] && break; sleep 0.1; done
echo_port=$(head -1 "$work/echo-port")
[[ -n $echo_port ]] || { echo "echo server did not start" >&2; exit 1; }

printf '%-12s %14s %14s %8s\n' connections host/s echo/s ratio
for connections in 1 8; do
  host=$("$client_bin" "$host_port" "$connections" "$seconds" "kest:$token")
  echo=$("$client_bin" "$echo_port" "$connections" "$seconds")
  ratio=$(awk -v a="$host" -v b="$echo" 'BEGIN { printf "%.2f", a / b }')
  printf '%-12s %14s %14s %8s\n' "$connections" "$host" "$echo" "$ratio"
done
