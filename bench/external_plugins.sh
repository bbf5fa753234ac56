#!/usr/bin/env bash
# A plugin served by another host, in one run: host-testrun B loads the ext
# fixture (tests/plugins/ext_plugin.c, built and signed here), host-testrun A
# names it with "--external-plugins" and forwards its calls to B:
#   h2load -t1 -n 20000 -c 8 on GET /ext/v1/thing through A, and directly on
#   B with the request A sends it, both with Basic credentials; prints both
#   rates and their ratio (goal: A / B >= 0.25).
# The hosts are host-testrun (headless, no singleton) from the Release build
# in build/release (configured here when missing). Installs nghttp2-client
# with apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/bench_common.sh
source bench/host_h2_common.sh
install_missing h2load nghttp2-client

build_release_program host-testrun

# A shares B's local API pair, so A trusts B through its own authority.
make_host_install
b_root=$root
a_root="$work/install-a"
mkdir -p "$a_root/Plugins"
cp -r "$b_root/localapi" "$b_root/system.yaml" "$a_root/"
echo '{"id":"1","preloaded_plugins":[],"plugins":[{"name":"kpf-be-ext","version":"1.0.0"}]}' \
  >"$a_root/Plugins/plugin-manifest.json"

echo "enable_swagger: true" >>"$b_root/system.yaml"
plugin="$b_root/Plugins/kpf-be-ext"
mkdir -p "$plugin"
cp "$a_root/Plugins/plugin-manifest.json" "$b_root/Plugins/"
echo '{"name":"kpf-be-ext","version":"1.0.0","kestMeta":{"type":"backend"}}' \
  >"$plugin/description.json"
gcc -shared -fPIC -O2 -fvisibility=hidden -I. -o "$plugin/kpf-be-ext.so" tests/plugins/ext_plugin.c
scripts/make_install_keys.sh "$b_root" "$work/b-keys" >/dev/null
scripts/sign_plugin.sh "$plugin/kpf-be-ext.so" "$b_root" "$work/b-keys"

start_host_testrun "$b_root/Plugins"
b_port=$host_port
root=$a_root
start_host_testrun "$a_root/Plugins" \
  "--external-plugins=kpf-be-ext:bench-token:https://127.0.0.1:$b_port"
a_port=$host_port

# A sends a text query argument as its JSON text.
a_url="https://127.0.0.1:$a_port/ext/v1/thing?name=x"
b_url="https://127.0.0.1:$b_port/ext/v1/thing?name=%22x%22"
ca="$b_root/localapi/ca.pem"
a_body=$(curl -sf --http2 --cacert "$ca" -H "$auth" "$a_url" || true)
b_body=$(curl -sf --http2 --cacert "$ca" -H "$auth" "$b_url" || true)
[[ $a_body == "$b_body" && $a_body == *thing* ]] ||
  { echo "A and B answer differently: $a_body / $b_body" >&2; cat "$host_log" >&2; exit 1; }

h2load -t1 -n 20000 -c 8 -H "$auth" "$a_url" >"$work/a.txt"
h2load -t1 -n 20000 -c 8 -H "$auth" "$b_url" >"$work/b.txt"
read -r a_rate _ a_done < <(h2load_summary "$work/a.txt")
read -r b_rate _ b_done < <(h2load_summary "$work/b.txt")
echo "GET /ext/v1/thing over h2 through A: $a_rate requests/s ($a_done succeeded)"
echo "GET /ext/v1/thing over h2 on B:      $b_rate requests/s ($b_done succeeded)"
awk -v a="$a_rate" -v b="$b_rate" \
  'BEGIN { printf "ratio (through A / on B): %.2f (goal >= 0.25)\n", a / b }'
