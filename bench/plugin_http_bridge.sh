#!/usr/bin/env bash
# The plugin HTTP bridge against curl, in one run, both fetching the same 500
# URLs one after another over one kept-alive connection from one local
# /usr/bin/python3 ThreadingHTTPServer (Nagle off, so neither side waits for
# delayed acknowledgements):
#   - plugin_http_bridge_bench: a plugin job's 500 synchronous HttpRequest
#     calls (each a job on the internet queue, through the HTTP client);
#   - curl: one command line with the 500 URLs (reused connection).
# Best of five each; prints both times and the ratio bridge / curl (goal
# <= 1.5). Uses the Release build in build/release (configured here when
# missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/nginx_common.sh
source bench/release_build.sh
build_release_bench plugin_http_bridge_bench
bridge=build/release/bench/plugin_http_bridge_bench

work=$(mktemp -d)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 - >"$work/port" <<'PY' &
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b'{"item":"' + self.path.encode() + b'"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
server_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
base="http://127.0.0.1:$(head -1 "$work/port")"

# The bridge's seconds; its log lines go to a file, shown when it fails.
run_bridge() {
  "$bridge" "$base" "$1" 2>"$work/bridge.log" || { cat "$work/bridge.log" >&2; exit 1; }
}

count=500
# A warm-up of both.
run_bridge 50 >/dev/null
curl -sf --no-progress-meter -o /dev/null "$base/item/[1-50]"
ours=$(for _ in 1 2 3 4 5; do run_bridge $count; done | best)
theirs=$(for _ in 1 2 3 4 5; do
  elapsed curl -sf --no-progress-meter -o /dev/null "$base/item/[1-$count]"
done | best)

echo "$count sequential requests: bridge ${ours} s, curl ${theirs} s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  ratio (bridge / curl): %.2f (goal <= 1.5)\n", a / b }'
