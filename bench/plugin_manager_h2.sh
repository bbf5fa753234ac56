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
source bench/scratch.sh

source bench/bench_common.sh
source bench/host_h2_common.sh
install_missing h2load nghttp2-client nginx nginx

build_release_program host-testrun

make_host_install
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

start_host_testrun "$plugins"
compare_with_nginx /plugin-manager/v2/plugins kpf-fe-bench20 0.25 -n 20000 -c 8 -m 4
