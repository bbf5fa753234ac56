#!/usr/bin/env bash
# Installs what is missing, builds Release in build/release and runs the host
# from build/release/install/, a copy of the bundled default installation
# (apps/host/install/) made on the first run; later runs keep what the host
# wrote there (keys, settings, logs). Arguments go to the host. Ctrl-C or
# SIGTERM is passed on to the host; the script exits with the host's code.
# CMAKE_BUILD_PARALLEL_LEVEL=N caps the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
scripts/ensure-packages.sh scripts/packages.txt
if [[ ! -f build/release/build.ninja ]]; then
  cat <<MSG
First build of build/release: configuring takes about a minute without
output, then building everything takes many minutes on a small machine (every
core is used; CMAKE_BUILD_PARALLEL_LEVEL=2 ./run.sh caps it at 2 jobs).
Later runs rebuild only what changed.
MSG
else
  echo "Checking the Release build in build/release (CMAKE_BUILD_PARALLEL_LEVEL caps its jobs)."
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_TESTS=OFF >/dev/null
cmake --build build/release
host=build/release/apps/host/kest-host
if [[ ! -x "$host" ]]; then
  echo "The host program is not built yet: the build finished, there is nothing to run."
  exit 0
fi

install=$root/build/release/install
mkdir -p "$install"
cp -rn apps/host/install/. "$install"/
# The plugin signing pair and its trust anchors in system.yaml, made once.
scripts/make_install_keys.sh "$install"
# The host identifies its product by its file name. Copy, then rename over the
# old copy: a running host keeps its own file.
tmp="$install/.VantorClient.exe.$$"
cp "$host" "$tmp"
mv -f "$tmp" "$install/VantorClient.exe"
# The JojoDiff patch tool, which the host runs from its own folder.
tmp="$install/.jpatch.exe.$$"
cp build/release/apps/jpatch/jpatch.exe "$tmp"
mv -f "$tmp" "$install/jpatch.exe"

# Marks the start, so the run's own log can be told from older ones.
started="$install/.run-started"
: >"$started"
"$install/VantorClient.exe" --headless --no-kups "$@" &
pid=$!
signalled=0
trap 'signalled=1; kill -INT "$pid" 2>/dev/null || true' INT
trap 'signalled=1; kill -TERM "$pid" 2>/dev/null || true' TERM

lockfile="$install/lockfile"
ca="$install/localapi/ca.pem"
port=""
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  if [[ -s "$lockfile" && -s "$ca" ]]; then
    IFS=: read -r _ owner p pw _ <"$lockfile" || true
    # Only this host's line: a second start hands its arguments to the
    # running host and ends.
    if [[ "${owner:-}" == "$pid" && -n "${p:-}" && "$p" != 0 ]] &&
       curl -sf --max-time 2 --cacert "$ca" -u "kest:$pw" \
         "https://127.0.0.1:$p/kestclient/app-port" >/dev/null 2>&1; then
      port=$p
      break
    fi
  fi
  sleep 0.1
done
unset pw

# The process id of another live host named in the lockfile, else nothing.
other_host() {
  local owner=""
  [[ -s "$lockfile" ]] && IFS=: read -r _ owner _ <"$lockfile" || true
  if [[ "$owner" =~ ^[0-9]+$ && "$owner" != "$pid" ]] && kill -0 "$owner" 2>/dev/null &&
     [[ "$(readlink "/proc/$owner/exe" 2>/dev/null)" == "$install/VantorClient.exe"* ]]; then
    echo "$owner"
  fi
}

# The newest log file under Logs/ written since this start, else nothing.
run_log() {
  find "$install/Logs" -type f -name '*.log' -newer "$started" -printf '%T@ %p\n' 2>/dev/null |
    sort -n | tail -n 1 | cut -d' ' -f2-
}

if [[ -n "$port" ]]; then
  # The host's terminal lines carry the writing thread's id in hex; its main
  # thread's id is the process id.
  printf -v hexpid '%08X' "$pid"
  cat <<MSG
The host is running (process $pid, $hexpid in its terminal lines) on https://127.0.0.1:$port
  user "kest", password: the fourth ":"-separated piece of $lockfile
  CA certificate: $ca
  curl -s --cacert $ca -u "kest:\$(cut -d: -f4 $lockfile)" https://127.0.0.1:$port/kestclient/app-port
Ctrl-C ends it.
MSG
elif ! kill -0 "$pid" 2>/dev/null; then
  wait "$pid" && code=0 || code=$?
  running=$(other_host)
  log=$(run_log)
  if [[ -n "$running" ]]; then
    echo "A host was already running (process $running): the arguments went to it (see $lockfile)."
  else
    echo "The host ended (exit code $code) before its local API answered."
    if [[ -n "$log" ]]; then
      # The reason is the last error the host logged.
      reason=$(grep -E 'ERROR|FATAL|ALE-' "$log" | tail -n 5 || true)
      if [[ -n "$reason" ]]; then
        echo "Its last errors:"
        sed 's/^/  /' <<<"$reason"
      fi
      echo "Its log: $log"
    else
      echo "It wrote no log; older logs are under $install/Logs/."
    fi
  fi
  exit "$code"
else
  echo "The host (process $pid) did not answer on its local API within 30 s; waiting for it."
fi

while true; do
  signalled=0
  wait "$pid" && code=0 || code=$?
  # A trapped signal ends the wait early; wait again for the host's own code.
  [[ $signalled == 1 ]] || break
done
exit "$code"
