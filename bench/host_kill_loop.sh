#!/usr/bin/env bash
# Kills a Release host (build/release) at random instants of a first start,
# of settings writes and of a self-update, ROUNDS (20) times each, and checks
# that the next start serves with every value answered 204, and that a cut
# self-update leaves a whole program (bench/host_kill_loop.py). The release:
# 40 files of 512 KiB and a program stub, served by nginx over plain HTTP.
# Uses HOST when set, else the Release build. Installs nginx with apt-get
# when it is missing.
# Usage: bench/host_kill_loop.sh [--rounds=N] [--phases=first-start,settings,self-update]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/nginx_common.sh
command -v nginx >/dev/null || install_without_services nginx
if [[ -z ${HOST:-} ]]; then
  source bench/release_build.sh
  build_release_bench kest-host
  HOST=build/release/apps/host/kest-host
fi
host=$(cd "$(dirname "$HOST")" && pwd)/$(basename "$HOST")
work=$(mktemp -d)
nginx_pid=""
trap nginx_bench_cleanup EXIT

mkdir -p "$work/www" "$work/tree/data"
port=$(free_loopback_port)
base=http://127.0.0.1:$port
cat >"$work/update.yaml" <<YAML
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
# A release holds the installation's system.yaml, as a real one does.
cp "$work/update.yaml" "$work/tree/system.yaml"
for i in $(seq -w 0 39); do head -c 524288 /dev/urandom >"$work/tree/data/f$i.bin"; done
printf '#!/bin/sh\nexit 0\n' >"$work/tree/VantorClient.exe"
/usr/bin/python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
files = [{"path": "data/" + name} for name in sorted(os.listdir(work + "/tree/data"))]
files.append({"path": "system.yaml"})
files.append({"path": "VantorClient.exe", "executable": 1})
json.dump({"chunking_parameter_sets": [{"id": 0, "version": 2, "min": 65536, "avg": 131072,
                                        "max": 262144}], "files": files},
          open(work + "/desc.json", "w"))
PY
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"
manifest=$(/usr/bin/python3 tests/scripts/release_builder.py build --tree "$work/tree" \
  --description "$work/desc.json" --out "$work/www" --schema patcher/manifest/ManifestSchema.fbs \
  --key "$work/key.pem" --layout "$work/layout.json" --chunks-per-bundle 64)
manifest=${manifest%%$'\n'*}
start_nginx "$work" "$port" 1 "/releases/$manifest.manifest"
mkdir -p "$work/rounds"
/usr/bin/python3 bench/host_kill_loop.py --host "$host" --install apps/host/install \
  --work "$work/rounds" --url "$base/releases/$manifest.manifest" \
  --update-yaml "$work/update.yaml" --new-program "$work/tree/VantorClient.exe" \
  --tree "$work/tree" "$@"
