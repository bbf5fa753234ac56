#!/usr/bin/env bash
# The host's local API under HTTP/2 load, in one run against an nginx with
# one worker serving HTTP/2 over TLS with the same pair (made here with the
# openssl command) and a file holding the same body:
#   h2load -t1 -n 100000 -c 10 -m 10 on GET /kestclient/app-port, with the
#   host's Basic credentials; goal >= 0.5 of nginx's requests/s.
# The host is host-testrun (headless, no singleton) from the Release build in
# build/release (configured here when missing). Installs nghttp2-client and
# nginx with apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/bench_common.sh
source bench/host_h2_common.sh
install_missing h2load nghttp2-client nginx nginx

build_release_program host-testrun

make_host_install
# An empty plugin manifest: the plugin manager needs one.
mkdir -p "$root/Plugins"
echo '{"id":"0","preloaded_plugins":[],"plugins":[]}' >"$root/Plugins/plugin-manifest.json"

start_host_testrun "$root/Plugins"
compare_with_nginx /kestclient/app-port . 0.5 -n 100000 -c 10 -m 10
