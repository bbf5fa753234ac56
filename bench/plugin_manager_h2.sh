#!/usr/bin/env bash
# The plugin manager's plugin list under HTTP/2 load, in one run against an
# nginx with one worker serving HTTP/2 over TLS with the same pair (made here
# with the openssl command) and a file holding the same body:
#   h2load -t1 -n 20000 -c 8 -m 4 on GET /plugin-manager/v2/plugins for a
#   20-plugin manifest, with the host's Basic credentials; goal >= 0.25 of
#   nginx's requests/s (each request hops to the main thread).
# The host is host-testrun (headless, no singleton) from the Release build in
# build/release (configured here when missing). Installs nghttp2-client and
# nginx with apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench_common.sh
install_missing h2load nghttp2-client nginx nginx

build_release_program host-testrun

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

# Twenty frontend plugins (no library to load), each with its description.
plugins="$root/Plugins"
entries=""
for i in $(seq 20); do
  name="kpf-fe-bench$i"
  mkdir -p "$plugins/$name"
  printf '{"name":"%s","version":"1.0.0","kestMeta":{"type":"frontend"}}' "$name" \
    >"$plugins/$name/description.json"
  entries="$entries${entries:+,}{\"name\":\"$name\",\"version\":\"1.0.0\"}"
done
printf '{"id":"1","preloaded_plugins":[],"plugins":[%s]}' "$entries" >"$plugins/plugin-manifest.json"

token=bench-token
"$host_bin" --install-root="$root" --headless --allow-multiple-clients \
  --plugins-path="$plugins" --remoting-auth-token=$token >"$work/port" 2>"$work/host.log" &
pids+=($!)
for _ in $(seq 200); do [[ -s $work/port ]] && break; sleep 0.1; done
host_port=$(head -1 "$work/port")
[[ -n $host_port ]] || { echo "host-testrun did not start" >&2; cat "$work/host.log" >&2; exit 1; }
wait_tls "$host_port"

path=/plugin-manager/v2/plugins
auth="authorization: Basic $(printf 'kest:%s' $token | base64)"
mkdir -p "$work/www/plugin-manager/v2"
curl -sf --http2 --cacert "$root/localapi/ca.pem" -H "$auth" \
  "https://127.0.0.1:$host_port$path" >"$work/www$path"
grep -q kpf-fe-bench20 "$work/www$path" || { echo "host gave no plugin list" >&2; exit 1; }

nginx_port=$(free_port)
chmod -R a+rX "$work"
start_tls_nginx "$work" "$nginx_port" "$root/localapi/server.pem" \
  "$root/localapi/server-key.pem" "location /plugin-manager/ { default_type application/json; }"
curl -sf --http2 --cacert "$root/localapi/ca.pem" "https://127.0.0.1:$nginx_port$path" |
  cmp -s - "$work/www$path" || { echo "nginx body differs" >&2; exit 1; }

h2load -t1 -n 20000 -c 8 -m 4 -H "$auth" "https://127.0.0.1:$host_port$path" >"$work/host.txt"
h2load -t1 -n 20000 -c 8 -m 4 "https://127.0.0.1:$nginx_port$path" >"$work/nginx.txt"
read -r host_rate _ host_done < <(h2load_summary "$work/host.txt")
read -r nginx_rate _ nginx_done < <(h2load_summary "$work/nginx.txt")
echo "GET $path over h2: host-testrun $host_rate requests/s ($host_done succeeded)"
echo "GET $path over h2: nginx        $nginx_rate requests/s ($nginx_done succeeded)"
awk -v a="$host_rate" -v b="$nginx_rate" \
  'BEGIN { printf "ratio (host / nginx): %.2f (goal >= 0.25)\n", a / b }'
