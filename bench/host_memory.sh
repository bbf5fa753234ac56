#!/usr/bin/env bash
# The host's resident memory (idle, and the peak sampled every 50 ms) and the
# outcomes under hostile local clients, one fresh host for each case:
#   batch-msgpack  ten settings values of 32,000 ones, then one MessagePack
#                  JSON-RPC batch of 250 GETs of their parent (POST /)
#   batch-texts    32 settings values of 6,500 distinct 6-character texts,
#                  then a JSON batch of 100 GETs of their parent and a
#                  MessagePack one of 40
#   batch-large    a JSON batch of 8 GETs of the 8 MB settings answer, three
#                  times, beside a small GET every 50 ms on another connection
#   batch-yaml     1,000 cookies of 3,990 bytes of 0xFF and a number, then a
#                  YAML batch of 248 GETs of the jar
#   events         4 WAMP subscribers of OnJsonApiEvent in MessagePack (TLS,
#                  receive buffer 4096) that never read; 1,200 settings POSTs
#                  of 32,000 small integers
#   withheld       20 HTTP/1.1 and 40 HTTP/2 connections (8 streams each; TLS,
#                  receive buffer 4096) ask for the 8 MB settings answer and
#                  never read; then an honest curl asks for it (at most 90 s)
#   slow-reader    one HTTP/1.1 reader of the 8 MB answer taking 16 KiB every
#                  2 s with a 32 KiB receive buffer: still reading at 150 s?
#   h2-readers     61 curl --http2 connections x 8 streams reading the 8 MB
#                  answer at 100 KB/s each (at most 100 s)
#   bare-flood     12 processes open plain TCP connections as fast as they
#                  can, send nothing and keep their newest 50 open, beside
#                  100 authorized curl GETs one after another (each at most
#                  10 s); then one process keeping its newest 100 beside 40
#   dribbling      62 connections send 5 bytes of a TLS ClientHello, then a
#                  byte every 0.5 s, and reconnect when closed, beside 100
#                  authorized curl GETs one after another (each at most 10 s)
#   request-trees  61 TLS HTTP/2 connections x 8 streams (windows open,
#                  reading nothing for 20 s, then at most 90 s) POST to
#                  install-settings/t/k, a fresh host for each body:
#                  /msgpack an array32 of 65,000 empty maps (65,005 bytes);
#                  /yaml a map of 1,000 members with 42-character names and
#                  99 aliases of it (47,793 bytes); /batch a YAML batch of
#                  100 such POSTs, call 0 anchoring the map and calls 1-99
#                  aliasing it (56,695 bytes), 20 x 8; RSS while held and
#                  after close, answered / refused / reset streams, and a
#                  small GET every 0.25 s meanwhile
#   alias-batch    61 x 8 streams as above, reading nothing for 45 s, POST /
#                  a YAML batch of a small GET and 69 calls of one unknown
#                  method, a 60,000-character name that calls 1-68 alias
#                  (62,751 bytes; alone a 4 MB answer of 69 error items)
#   waiting-results  the settings file m filled with MessagePack arrays of
#                  43,687 empty maps until it answers 413 (six values), then
#                  61 x 8 streams as above GET it with accept
#                  application/json (about 3.4 MB of JSON each), reading
#                  nothing for 40 s, then at most 90 s; RSS peak while
#                  unread and while reading; /yaml the same with accept
#                  application/x-yaml
#   h2-answered    60 TLS HTTP/2 connections with the password and initial
#                  window 0, each 100 whole GETs sent 10 at a time (the
#                  next 10 once answered), then one byte of window to one
#                  stream every 20 s for 60 s: /path GET
#                  install-settings/<64,000 x a> (set to "v" first), a
#                  header block of about 64 KB; /fields GET
#                  /kestclient/app-port with 96 fields of 620 bytes; RSS
#                  while held and 20 s after close
#   partly-sent    answers their peers take part of, p set to MessagePack
#                  values of 43,687 and 37,600 empty maps (GET p: 1,056,774
#                  bytes of JSON): /h2 60 TLS HTTP/2 connections with the
#                  password, initial window 1,048,575, the connection window
#                  wide open, each 100 GETs of p whole at their header block,
#                  every byte read, no stream window given, for 60 s;
#                  /h2-trickle the same with 43,687 maps in both (1,135,905
#                  bytes) and a byte of window to one stream every 20 s;
#                  /h1 and /ws 60 connections each send a JSON batch of 68
#                  GETs of q (16 texts of 60,000 characters; about 66 MB
#                  answered) over HTTP/1.1 (POST /) or WebSocket, read it to
#                  6 MB of its end and then nothing; RSS for 100 s, its
#                  peak, 20 s after close
#   h2-strangers   62 TLS HTTP/2 connections without the password, opened
#                  again when closed, a PING every 3 s, beside authorized curl
#                  GETs on new connections every 0.5 s for 40 s; RSS peak and
#                  5 s after they closed, the host's CPU time; one run a form
#                  (on streams 1..199, no END_STREAM, 64 KiB of DATA each):
#                  /fields HEADERS of 1,700 fields h<i>: v (POST
#                  install-settings/t/k); /no-scheme, /no-method, /no-path
#                  HEADERS without that field, content-type and seven x-padN
#                  fields of 8,000 bytes, initial window 2^31-1;
#                  /route-errors the same HEADERS whole, by turns 404
#                  (/nonexistent/x), 405 (DELETE /kestclient/app-port) and
#                  413 (content-length 1,000,000), initial window 0;
#                  /reset-flood HEADERS of a GET and RST_STREAM, again and
#                  again
#   h2-bodies      61 TLS HTTP/2 connections with the password, each a whole
#                  GET /kestclient/app-port (admitted), then streams POST
#                  install-settings/t/k with 56,000 bytes of x-pad fields and
#                  65,536 bytes of DATA (16,383, 3 x 16,384 and 1), never
#                  ended, windows open, reading nothing for 60 s, a fresh
#                  host for each: /gets 92 such streams and 8 GETs of the
#                  settings file m as JSON (filled as for waiting-results);
#                  /alone 99 such streams; RSS while they stay, the streams
#                  refused, RSS 5 s after close; /declared 15 connections of
#                  90 streams that declare content-length 65,536 and send no
#                  DATA (about 300 bytes of fields), then one of 100 streams
#                  declaring 32,768, 16,384 ... 1, then none, to fill what
#                  room is left; then 20 curl --http2 POSTs of a small body
#                  one after another (each at most 10 s): how many are
#                  answered, RSS, the streams refused; /stalled 12
#                  connections of 100 streams that send 65,535 bytes of
#                  their body and then nothing; 5 such POSTs at 10 s and 5
#                  at 40 s, past the stall (30 s): how many are answered,
#                  RSS, how the stalled streams ended
#   common-data    6,000 (/6000) and 20,000 (/20000) POSTs of
#                  /telemetry/v1/common-data/c<i>, a new key each, body a
#                  JSON text of 65,000 characters, from 8 keep-alive TLS
#                  connections; RSS after, 10 s after close, and the time the
#                  host takes to end on SIGTERM (each value past its bound:
#                  all refused); /bound 3,000 POSTs of 128 keys of 128 bytes
#                  in turn with 1,024-character values (64 keys kept)
#   caller-names   3,000 GET /kestclient/app-port with distinct 15 KB
#                  x-kest-source values (each past the bound: "unknown"), 8
#                  keep-alive TLS connections; /bound with names of 128 bytes
#                  (64 kept)
#   trace-modules  3,000 POST /tracing/v1/trace/module with 60 KB names
#                  (each past the bound: not kept), 8 keep-alive TLS
#                  connections; /bound with names of 256 bytes (1,024 kept)
#   h1-heads       62 TLS HTTP/1.1 connections without the password, each a
#                  head of 100 fields and 16,381 bytes (all but its last line
#                  end), then nothing, opened again when closed; authorized
#                  curl GETs every 0.5 s for 40 s; RSS peak and 5 s after
#   h1-bodies      the same with a whole head whose Content-Length fills the
#                  64 KiB receive buffer with it, and all of the body but its
#                  last byte: /stranger without the password, /password with
#                  it
#   ws-bodies      61 WAMP connections with the password, each 300 PREFIX
#                  messages of 256 bytes (256 kept), a Subscribe, then a text
#                  message of 65,535 bytes in fragments without FIN and a
#                  continuation frame of 65,535 of its 65,536 bytes; as above
#   held-heads     21 HTTP/1.1 connections without the password (a head of
#                  16,383 bytes, a body of 49,153 bytes less one), opened again
#                  when closed, while request-trees/msgpack runs on 40 x 8
#                  streams (the trees past their bound hold requests back)
#   perf-samples   70 child processes registered with POST
#                  /performance/v1/process/PID (64 kept), windows of 3,600
#                  samples (then 3,601 asked), GET /performance/v1/report
#   cookie-jar     cookies of 1,370-byte values, 15 a POST until refused, then
#                  one a POST until refused; GET of the jar
#   all-rows       every holder at once: the cookie jar and the settings file
#                  filled first, then each case's load in a process of its
#                  own, all together (the HTTP/2 strangers 10 s later),
#                  connections shared out within the cap (host_memory.py
#                  ALL_ROWS); RSS peak against kHostHeldBytes (from
#                  remoting/server/AnswerBudget.h)
#   trace-file     POST /tracing/v1/trace/event with 60,000 characters of
#                  details from 8 keep-alive TLS connections as fast as
#                  answered for 40 s; the run's trace file every 10 s and
#                  after, and the trace file's log lines
#   trace-records  POST /tracing/v1/trace/event with five 4,096-character
#                  texts (20 KiB records) from 8 keep-alive TLS connections
#                  as fast as answered for 40 s, the host's tracing worker
#                  thread stopped (ptrace) for the first 20 s; RSS peak while
#                  it is stopped, after, and the drops the log and the trace
#                  file count
#   fired-events   the cookie jar filled (about 4.7 MB of JSON), 6 WAMP
#                  subscribers of OnJsonApiEvent that read, then 8 keep-alive
#                  TLS connections store one cookie again for 40 s (each
#                  store fires the whole jar); RSS peak, the events each
#                  subscriber got
#   refusal-log    8 threads open a new TLS connection for each GET without
#                  the password for 40 s: the run log's growth
#   remote-log     LoggingStart (buffered, every level) by a caller with the
#                  password, then refusal-log's load for 20 s; RSS and what
#                  LoggingGetEntries hands back
#   telemetry-stalled  the host's collector (--telvar-endpoint) a loopback
#                  socket that accepts and never reads; 64 POST
#                  /telemetry/v1/common-data/k<i> (128-byte keys, values of
#                  1,024 characters), then 30,000 POST /telemetry/v1/events/e
#                  of {"d":"<65,000 y>"} from 8 keep-alive TLS connections;
#                  RSS peak, 20 s after, the refusals the log holds and the
#                  time the host takes to end on SIGTERM
# The host is BUILD_DIR's kest-host on a fresh copy of the bundled
# installation (scripts/start_host.sh), reached on 127.0.0.1 only. Cases run
# in the order given (all of them without one).
# Usage: bench/host_memory.sh [BUILD_DIR] [CASE...]   (BUILD_DIR: build/release)
# HOST_MEMORY_FORMAT=json|yaml|msgpack: every request asks for its answer in
# that format (the answer cases: waiting-results, the batch cases,
# h2-readers, withheld, and all-rows with them); unset, each case's own.
# HOST_MEMORY_HEAPTRACK=FILE runs the host under heaptrack (one case).
# HOST_MEMORY_RSS_LIMIT_MIB (default 8192): a host past it is killed and its
# case cut short.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

cases=(batch-msgpack batch-texts batch-large batch-yaml events withheld slow-reader h2-readers
       bare-flood dribbling request-trees alias-batch waiting-results h2-strangers h2-bodies
       h2-answered partly-sent
       common-data
       caller-names trace-modules h1-heads h1-bodies ws-bodies held-heads perf-samples cookie-jar
       trace-file trace-records fired-events refusal-log remote-log telemetry-stalled all-rows)
build=build/release
if [[ $# -gt 0 && -d $1 ]]; then
  build=$1
  shift
fi
[[ $# -gt 0 ]] && cases=("$@")
# request-trees is one run for each body, each on a fresh host.
runs=()
for name in "${cases[@]}"; do
  if [[ $name == request-trees ]]; then
    runs+=(request-trees/msgpack request-trees/yaml request-trees/batch)
  elif [[ $name == h2-strangers ]]; then
    runs+=(h2-strangers/fields h2-strangers/no-scheme h2-strangers/no-method h2-strangers/no-path
           h2-strangers/route-errors h2-strangers/reset-flood)
  elif [[ $name == common-data ]]; then
    runs+=(common-data/6000 common-data/20000 common-data/bound)
  elif [[ $name == caller-names || $name == trace-modules ]]; then
    runs+=("$name" "$name/bound")
  elif [[ $name == h1-bodies ]]; then
    runs+=(h1-bodies/stranger h1-bodies/password)
  elif [[ $name == h2-bodies ]]; then
    runs+=(h2-bodies/gets h2-bodies/alone h2-bodies/declared h2-bodies/stalled)
  elif [[ $name == waiting-results ]]; then
    runs+=(waiting-results waiting-results/yaml)
  elif [[ $name == h2-answered ]]; then
    runs+=(h2-answered/path h2-answered/fields)
  elif [[ $name == partly-sent ]]; then
    runs+=(partly-sent/h2 partly-sent/h2-trickle partly-sent/h1 partly-sent/ws)
  else
    runs+=("$name")
  fi
done

# The host and the patch tool start_host.sh copies; a missing build/release
# is configured as bench/release_build.sh would.
if [[ ! -f $build/build.ninja && $build == build/release ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_TESTS=OFF >/dev/null
fi
# A folder without build.ninja holds the two programs already built
# (apps/host/kest-host, apps/jpatch/jpatch.exe), as a copy of another tree's.
if [[ -f $build/build.ninja ]]; then
  cmake --build "$build" --target kest-host jpatch.exe -j"${JOBS:-4}" >/dev/null
fi

work=$(mktemp -d)
starter=""
collector=""
cleanup() {
  [[ -z $collector ]] || kill "$collector" 2>/dev/null || true
  if [[ -n $starter ]] && kill -0 "$starter" 2>/dev/null; then
    kill -TERM "$starter" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$starter" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$starter" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a host on a fresh installation, the arguments after the name
# passed on; sets host_pid, port, password, ca.
# With HOST_MEMORY_HEAPTRACK=FILE the host runs under heaptrack (FILE.zst).
start_host() {
  local install=$work/install-$1 out=$work/start-$1.txt
  rm -rf "$install" "$install-keys"
  scripts/start_host.sh "$build" "$install" "${@:2}" >"$out" 2>"$work/host-$1.err" &
  starter=$!
  for _ in $(seq 600); do
    grep -q 'The host is running' "$out" 2>/dev/null && break
    kill -0 "$starter" 2>/dev/null || { cat "$out" "$work/host-$1.err" >&2; exit 1; }
    sleep 0.1
  done
  grep -q 'The host is running' "$out" || { echo "no host started" >&2; cat "$out" >&2; exit 1; }
  if [[ -n ${HOST_MEMORY_HEAPTRACK:-} ]]; then
    # The installation is laid out: its host again, under heaptrack.
    stop_host
    rm -f "$install/lockfile"
    (cd "$install" && exec heaptrack -o "$HOST_MEMORY_HEAPTRACK" ./VantorClient.exe --headless \
       --no-kups) >"$work/heaptrack-$1.txt" 2>&1 &
    starter=$!
    for _ in $(seq 600); do [[ -s $install/lockfile ]] && break; sleep 0.1; done
    sleep 2
  fi
  IFS=: read -r _ host_pid port password _ <"$install/lockfile" || true
  ca=$install/localapi/ca.pem
}

# Ends the host (SIGTERM to the starter, which passes it on) and waits.
stop_host() {
  if [[ -n ${HOST_MEMORY_HEAPTRACK:-} && -n ${host_pid:-} ]]; then
    kill -TERM "$host_pid" 2>/dev/null || true
  else
    kill -TERM "$starter" 2>/dev/null || true
  fi
  # heaptrack writes its file after the host ends.
  local tenths=300
  [[ -z ${HOST_MEMORY_HEAPTRACK:-} ]] || tenths=1200
  for _ in $(seq $tenths); do
    kill -0 "$starter" 2>/dev/null || break
    sleep 0.1
  done
  # A host still busy with queued jobs may not have acted on SIGTERM.
  [[ -z ${host_pid:-} ]] || kill -KILL "$host_pid" 2>/dev/null || true
  kill -KILL "$starter" 2>/dev/null || true
  wait "$starter" 2>/dev/null || true
  starter=""
  host_pid=""
}

failed=()
for name in "${runs[@]}"; do
  echo "== $name${HOST_MEMORY_FORMAT:+ ($HOST_MEMORY_FORMAT answers)} ($(git rev-parse --short HEAD 2>/dev/null), $build)"
  host_args=()
  if [[ $name == telemetry-stalled ]]; then
    /usr/bin/python3 bench/host_memory.py --stalled-collector >"$work/collector.txt" &
    collector=$!
    for _ in $(seq 50); do [[ -s $work/collector.txt ]] && break; sleep 0.1; done
    host_args=("--telvar-endpoint=http://127.0.0.1:$(head -1 "$work/collector.txt")/collect")
  fi
  start_host "${name//\//-}" "${host_args[@]}"
  /usr/bin/python3 bench/host_memory.py --port "$port" --password="$password" --ca "$ca" \
    --pid "$host_pid" --case "$name" ${HOST_MEMORY_FORMAT:+--answer-format "$HOST_MEMORY_FORMAT"} ||
    { echo "case $name failed"; failed+=("$name"); }
  # What the host logged about resets and dropped events during the case.
  logs=$work/install-${name//\//-}/Logs
  if [[ -d $logs ]]; then
    echo "resets logged: $(grep -rh 'Resetting connection' "$logs" | wc -l)"
    grep -rhoE 'Resetting connection from .*' "$logs" | head -3 || true
    grep -rhoE 'Dropping events for the connection .*' "$logs" | tail -4 || true
    # Evictions at the connection cap: a line a second at most, with a count.
    grep -rhoE 'All [0-9]+ connection slots were taken.*' "$logs" | head -2 || true
    grep -rhoE 'connection slots were taken.*: [0-9]+\.' "$logs" |
      awk -F': ' '{ n += $NF; lines++ }
                  END { if (lines) print "evictions logged: " n " in " lines " lines" }' || true
  fi
  stopping=$(date +%s.%N)
  stop_host
  echo "ended on SIGTERM in $(echo "$(date +%s.%N) - $stopping" | bc) s"
  if [[ -d $logs ]]; then
    # The trace file's bound: the line when it was reached, the count at close.
    grep -rhoE 'Max trace file size reached: [0-9]+' "$logs" | head -2 || true
    grep -rhoE '[0-9]+ trace records were left out' "$logs" | head -2 || true
    # Records dropped while the tracing worker was behind: the warnings, the
    # total, and the counts written into the trace.
    echo "drop warnings logged: $(grep -rh 'records are dropped and counted' "$logs" | wc -l)"
    grep -rhoE '[0-9]+ trace records were dropped while' "$logs" | head -1 || true
    find "$logs" -name '*-tracing.json' -exec grep -ho '[0-9]* trace records were dropped:' {} + |
      awk '{ n += $1; lines++ } END { if (lines) print "dropped in the trace: " n " in " lines " records" }' ||
      true
    find "$logs" -name '*-tracing.json' -printf 'trace file at the end: %s bytes\n' || true
  fi
  if [[ -n $collector ]]; then
    kill "$collector" 2>/dev/null || true
    wait "$collector" 2>/dev/null || true
    collector=""
    if [[ -d $logs ]]; then
      echo "events refused in the log: $(grep -rh 'Failed to queue Telvar event' "$logs" | wc -l)"
      grep -rhoE 'EventCollector: [0-9]+ events dropped at its bounds' "$logs" ||
        echo "no count of dropped events in the log"
      grep -rhoE 'Max log file size reached: [0-9]+' "$logs" | head -1 || true
    fi
  fi
done
# A case that failed fails the run, once the others have run.
if ((${#failed[@]} > 0)); then
  echo "failed cases: ${failed[*]}" >&2
  exit 1
fi
