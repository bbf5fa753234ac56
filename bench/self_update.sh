#!/usr/bin/env bash
# The host's self-update against a reference, in the same run (Release build
# in build/release, configured here when missing): a 512 MiB release of
# 1,000 files of random bytes (256 KiB chunks, 64 to a bundle), served by one
# nginx over plain HTTP:
#  - a fresh headless self-update ("--self-update-url=... --headless") of an
#    install root holding only the host, its settings and Config/, against
#    `curl --parallel --parallel-max 8` of the same bundles to files;
#  - the same self-update windowed (the repair window's stand-in, nothing
#    recorded) against the headless one.
# Median of three each. Prints the times and the ratios (goals: headless /
# curl <= 2.5, windowed / headless <= 1.1). Installs nginx with apt-get when
# it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/nginx_common.sh
command -v nginx >/dev/null || install_without_services nginx
source bench/release_build.sh
build_release_bench kest-host
host=$PWD/build/release/apps/host/kest-host
work=$(mktemp -d)
nginx_pid=""
trap nginx_bench_cleanup EXIT

median() { sort -g | sed -n 2p; }

# The release: 1,000 files of 512 KiB and the executable restarted at the
# end (it does nothing).
mkdir -p "$work/www" "$work/tree"
/usr/bin/python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
files = []
for i in range(1000):
    path = "data/%02d/f%04d.bin" % (i // 100, i)
    os.makedirs(os.path.dirname(os.path.join(work, "tree", path)), exist_ok=True)
    with open(os.path.join(work, "tree", path), "wb") as out:
        out.write(os.urandom(512 * 1024))
    files.append({"path": path})
with open(os.path.join(work, "tree", "VantorClient.exe"), "w") as out:
    out.write("#!/bin/sh\nexit 0\n")
files.append({"path": "VantorClient.exe", "executable": 1})
json.dump({"chunking_parameter_sets": [{"id": 0, "version": 2, "min": 65536, "avg": 131072,
                                        "max": 262144}], "files": files},
          open(os.path.join(work, "desc.json"), "w"))
PY
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"
manifest=$(/usr/bin/python3 tests/scripts/release_builder.py build --tree "$work/tree" \
  --description "$work/desc.json" --out "$work/www" --schema patcher/manifest/ManifestSchema.fbs \
  --key "$work/key.pem" --layout "$work/layout.json" --chunks-per-bundle 64)
manifest=${manifest%%$'\n'*}  # the release id; the chunks' size follows
rm -rf "$work/tree"

port=$(free_loopback_port)
start_nginx "$work" "$port" 1 "/releases/$manifest.manifest" "sendfile on;"
base=http://127.0.0.1:$port
url=$base/releases/$manifest.manifest

write_bundle_fetch_list "$work" "$base"
fetch() { fetch_bundles "$work"; }

# A fresh install root: the host as VantorClient.exe, its settings, Config/.
fresh_install() {
  local root=$work/install
  rm -rf "$root"
  mkdir -p "$root/Config"
  cp "$host" "$root/VantorClient.exe"
  cat >"$root/system.yaml" <<YAML
app: {app_name: VantorClient, local_settings_file: Install.yaml, log_dir: VantorClient}
default_region: EU
region_data: {EU: {default_locale: en_GB, available_locales: [en_GB], ksn_platform_id: EU1}}
products: [{id: vantor_saga}]
patcher:
  manifest_verification_key: "$work/pub.pem"
  channel: "$base/ch"
  patchline: live
  self_update: {executables: {exe: VantorClient.exe}}
YAML
  echo 'install: {patcher: {client_patcher_available: true, client_migrated: true}}' \
    >"$root/Install.yaml"
}
update() {
  fresh_install
  local start end
  start=$(date +%s%N)
  "$work/install/VantorClient.exe" "--self-update-url=$url" "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  [[ -s $work/install/data/09/f0999.bin ]] || { echo "the self-update failed" >&2; return 1; }
  awk -v ns=$((end - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}

cat "$work"/www/bundles/* >/dev/null  # into the page cache for every side
curl_time=$(for _ in 1 2 3; do elapsed fetch; done | median)
headless=$(for _ in 1 2 3; do update --headless; done | median)
windowed=$(for _ in 1 2 3; do update; done | median)

bundles=$(ls "$work/www/bundles" | wc -l)
echo "512 MiB release, 1,000 files, $bundles bundles; median of 3"
echo "reference (curl --parallel --parallel-max 8) ${curl_time} s, headless self-update ${headless} s"
awk -v a="$headless" -v b="$curl_time" 'BEGIN { printf "  ratio (headless / curl): %.2f (goal <= 2.5)\n", a / b }'
echo "windowed self-update ${windowed} s"
awk -v a="$windowed" -v b="$headless" 'BEGIN { printf "  ratio (windowed / headless): %.2f (goal <= 1.1)\n", a / b }'
