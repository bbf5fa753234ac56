# Sourced by the benchmark scripts that run an nginx beside the program.

# Installs the Debian packages named, when given, without letting any package
# start a system service meanwhile.
install_without_services() {
  (($#)) || return 0
  local blocker=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    blocker=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$blocker"
    chmod +x "$blocker"
  fi
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
  [[ -n $blocker ]] && rm -f "$blocker"
  return 0
}

# The smallest of the numbers on standard input, one a line.
best() { sort -g | head -1; }

# The seconds a command took (its output discarded).
elapsed() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}

# A free loopback port.
free_loopback_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts nginx in the foreground of a background job, serving folder
# WORK/www on 127.0.0.1:PORT with WORKERS workers; EXTRA is added to the
# server block. Sets nginx_pid and waits until PATH answers.
start_nginx() {
  local work=$1 port=$2 workers=$3 path=$4 extra=${5:-}
  mkdir -p "$work/tmp"
  # nginx's worker runs as an unprivileged user: the files must be readable.
  chmod 755 "$work" "$work/www"
  cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    $extra
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$port$path" && return 0
    sleep 0.1
  done
  echo "nginx did not start" >&2
  return 1
}

# Set-up of a benchmark that runs the Release program $1 (at bench/$1, or at
# $2 under the build tree) against one nginx: installs nginx when missing,
# builds the program (sets client), makes the scratch folder work, and on
# exit stops nginx (nginx_pid) and removes it.
nginx_bench_setup() {
  command -v nginx >/dev/null || install_without_services nginx
  source bench/release_build.sh
  build=build/release
  build_release_bench "$1"
  client=$build/${2:-bench/$1}
  work=$(mktemp -d)
  nginx_pid=""
  trap nginx_bench_cleanup EXIT
}
nginx_bench_cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}

# Writes WORK/curl.conf: every bundle of WORK/layout.json from BASE/bundles/
# into WORK/fetched/. fetch_bundles WORK then fetches them as the patcher
# would, eight at a time.
write_bundle_fetch_list() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, sys
work, base = sys.argv[1], sys.argv[2]
layout = json.load(open(work + "/layout.json"))
with open(work + "/curl.conf", "w") as conf:
    for bundle in layout["bundles"]:
        name = bundle["id"] + ".bundle"
        conf.write('url = "%s/bundles/%s"\noutput = "%s/fetched/%s"\n' % (base, name, work, name))
PY
}
fetch_bundles() {
  rm -rf "$1/fetched"
  mkdir -p "$1/fetched"
  curl -s -f --no-progress-meter --parallel --parallel-max 8 -K "$1/curl.conf"
}

# A 1 GiB release under WORK/www built by tests/scripts/release_builder.py
# from text-like content (base64 of random bytes) in 16 files of 64 MiB: 64
# KiB chunks, type-2 ids, 256 chunks to a bundle; its layout in
# WORK/layout.json. Sets manifest (the manifest's name without its suffix).
build_text_release() {
  local work=$1
  mkdir -p "$work/www" "$work/tree"
  for i in $(seq -w 1 16); do
    head -c $((48 * 1024 * 1024)) /dev/urandom | base64 -w 0 >"$work/tree/f$i"
  done
  /usr/bin/python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
files = [{"path": "f%02d" % i} for i in range(1, 17)]
json.dump({"chunking_parameter_sets": [{"id": 0, "version": 2, "min": 16384, "avg": 65536, "max": 65536}],
           "files": files}, open(work + "/desc.json", "w"))
PY
  manifest=$(/usr/bin/python3 tests/scripts/release_builder.py build --tree "$work/tree" \
    --description "$work/desc.json" --out "$work/www" --schema patcher/manifest/ManifestSchema.fbs \
    --layout "$work/layout.json" --chunks-per-bundle 256 | head -1)
  rm -rf "$work/tree"
}
