# Shared by the benchmarks that put host-testrun's local API under HTTP/2 load
# beside a one-worker nginx serving the same body over TLS with the same pair.
# Source after bench_common.sh.

# Lays out $work/install (sets root): a local API pair made with the openssl
# command and a headless system.yaml.
make_host_install() {
  root="$work/install"
  mkdir -p "$root/localapi"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$root/localapi/server-key.pem" \
    -out "$root/localapi/server.pem" -days 2 -subj "/CN=kclient" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" 2>/dev/null
  cp "$root/localapi/server.pem" "$root/localapi/ca.pem"
  cat >"$root/system.yaml" <<'YAML'
default_region: NA
region_data:
  NA:
    available_locales: [en_US]
    default_locale: en_US
app:
  app_name: KestClient
launch_ux: false
YAML
}

# Starts host-testrun on $root with the plugin folder $1 and the further
# options $2... (sets host_port, host_log and auth, the Basic credentials
# header). Each host started gets output files of its own.
start_host_testrun() {
  local token=bench-token plugins=$1
  shift
  local out="$work/host${#pids[@]}"
  "$host_bin" --install-root="$root" --headless --allow-multiple-clients \
    --plugins-path="$plugins" --remoting-auth-token=$token "$@" >"$out.port" 2>"$out.log" &
  pids+=($!)
  host_log="$out.log"
  for _ in $(seq 200); do [[ -s $out.port ]] && break; sleep 0.1; done
  host_port=$(head -1 "$out.port")
  [[ -n $host_port ]] || { echo "host-testrun did not start" >&2; cat "$host_log" >&2; exit 1; }
  wait_tls "$host_port"
  auth="authorization: Basic $(printf 'kest:%s' $token | base64)"
}

# compare_with_nginx PATH CHECK GOAL H2LOAD-OPTIONS...: fetches PATH from the
# host (its body must hold CHECK), serves that body from nginx, checks both
# answer the same bytes, then runs h2load against each and prints the rates
# and their ratio beside GOAL.
compare_with_nginx() {
  local path=$1 check=$2 goal=$3
  shift 3
  mkdir -p "$work/www$(dirname "$path")"
  curl -sf --http2 --cacert "$root/localapi/ca.pem" -H "$auth" \
    "https://127.0.0.1:$host_port$path" >"$work/www$path"
  grep -q -- "$check" "$work/www$path" || { echo "host gave no expected body" >&2; exit 1; }
  local nginx_port
  nginx_port=$(free_port)
  chmod -R a+rX "$work"
  start_tls_nginx "$work" "$nginx_port" "$root/localapi/server.pem" \
    "$root/localapi/server-key.pem" "location / { default_type application/json; }"
  curl -sf --http2 --cacert "$root/localapi/ca.pem" "https://127.0.0.1:$nginx_port$path" |
    cmp -s - "$work/www$path" || { echo "nginx body differs" >&2; exit 1; }
  h2load -t1 "$@" -H "$auth" "https://127.0.0.1:$host_port$path" >"$work/host.txt"
  h2load -t1 "$@" "https://127.0.0.1:$nginx_port$path" >"$work/nginx.txt"
  local host_rate host_done nginx_rate nginx_done
  read -r host_rate _ host_done < <(h2load_summary "$work/host.txt")
  read -r nginx_rate _ nginx_done < <(h2load_summary "$work/nginx.txt")
  echo "GET $path over h2: host-testrun $host_rate requests/s ($host_done succeeded)"
  echo "GET $path over h2: nginx        $nginx_rate requests/s ($nginx_done succeeded)"
  awk -v a="$host_rate" -v b="$nginx_rate" -v goal="$goal" \
    'BEGIN { printf "ratio (host / nginx): %.2f (goal >= %s)\n", a / b, goal }'
}
