# Shared steps of the benchmark scripts that run remoting-testhost beside a
# reference server; sourced after `cd` to the source tree.

source bench/nginx_common.sh

# Installs the packages of the commands that are missing: pairs "command
# package" (no service starts meanwhile).
install_missing() {
  local missing=()
  while (($#)); do
    command -v "$1" >/dev/null || missing+=("$2")
    shift 2
  done
  install_without_services "${missing[@]}"
}

# Builds the Release program $1 (configuring build/release when missing)
# and sets host_bin to its path.
build_release_program() {
  local build=build/release
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_TESTS=OFF >/dev/null
  fi
  cmake --build $build --target "$1" -j"${JOBS:-4}" >/dev/null
  host_bin=$(find $build -name "$1" -type f -perm -u+x | head -1)
}

# Builds the Release test host and sets host_bin.
build_testhost() { build_release_program remoting-testhost; }

# A work folder (work) removed at exit with every process in pids.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { free_loopback_port; }

# Waits until a TLS server at port completes a handshake.
wait_tls() {
  for _ in $(seq 100); do
    openssl s_client -connect "127.0.0.1:$1" </dev/null >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "no TLS server on port $1" >&2
  exit 1
}

# Starts the test host with the given options and sets host_port.
start_testhost() {
  "$host_bin" "$@" >"$work/port" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
  host_port=$(head -1 "$work/port")
  [[ -n $host_port ]] || { echo "test host did not start" >&2; exit 1; }
}

# Starts an nginx with one worker serving $1/www over HTTP/2 and TLS on
# 127.0.0.1:$2 with the certificate $3 and the key $4 ($5: further lines of
# the server block), adds it to pids and waits for its handshake.
start_tls_nginx() {
  local dir=$1 port=$2 certificate=$3 key=$4 extra=${5:-}
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  http2_max_requests 1000000;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $certificate;
    ssl_certificate_key $key;
    root $dir/www;
    $extra
  }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" 2>/dev/null &
  pids+=($!)
  wait_tls "$port"
}

# "<requests/s> <MB/s> <succeeded>" of an h2load report.
h2load_summary() {
  /usr/bin/python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rate, speed, unit = re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s, ([\d.]+)([KMG]?B)/s", text).groups()
scale = {"B": 1e-6, "KB": 1e-3, "MB": 1.0, "GB": 1e3}[unit]
done = re.search(r"(\d+) succeeded", text).group(1)
print(f"{float(rate):.0f} {float(speed) * scale:.1f} {done}")
PY
}
