# Shared steps of the scripts that run remoting-testhost beside a reference
# server: sourced, not run. Callers set `set -euo pipefail` and stand at the
# top of the repository.

source bench/nginx_common.sh

# Installs wrk and nginx when they are missing.
ensure_wrk_and_nginx() {
  local missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || missing+=(nginx)
  install_without_services "${missing[@]}"
}

# Builds remoting-testhost in Release (build/release, configured when
# missing) and prints its path.
build_release_testhost() {
  local build=build/release
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_TESTS=OFF >/dev/null
  fi
  cmake --build $build --target remoting-testhost -j"${JOBS:-4}" >/dev/null
  find $build -name remoting-testhost -type f -perm -u+x | head -1
}

# A free loopback port.
free_port() { free_loopback_port; }

# Requests/s, the p99 latency in milliseconds and the non-2xx count of a wrk
# report file.
wrk_summary() {
  /usr/bin/python3 - "$1" <<'PYTHON'
import re, sys
text = open(sys.argv[1]).read()
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
value, unit = re.search(r"99%\s+([\d.]+)(us|ms|s)", text).groups()
p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
errors = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
print(f"{rate:.0f} {p99:.3f} {errors.group(1) if errors else 0}")
PYTHON
}

# Lays out an nginx with one worker in folder $1: www/ping holds the test
# host's ping body, served as JSON; $2 holds the server block's listen line
# and any further lines of it. Writes $1/nginx.conf.
prepare_nginx() {
  local work=$1 server_lines=$2
  mkdir -p "$work/www" "$work/tmp"
  printf '{\r\n    "pong": true\r\n}' >"$work/www/ping"
  # nginx's worker runs as an unprivileged user: the files must be readable.
  chmod 755 "$work" "$work/www"
  chmod 644 "$work/www/ping"
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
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
$server_lines
    root $work/www;
    location = /ping { default_type application/json; }
  }
}
CONF
}
