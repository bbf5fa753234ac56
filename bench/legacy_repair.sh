#!/usr/bin/env bash
# The host's windowed legacy full repair of an intact installation (1 GiB in
# 2,000 files of one project release, nothing to fetch: the server holds the
# release listing and manifest only) against `find KUPS -type f -exec md5sum
# {} +` over the same tree, one run each after a warming read, with both
# times and the ratio (goal <= 1.5). The host runs as the launcher "Ovex.exe"
# of a scratch install root with "--repair=ovex".
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/bench_common.sh
command -v nginx >/dev/null || install_without_services nginx
build_release_program kest-host
[[ -x $host_bin ]] || { echo "no kest-host built" >&2; exit 1; }
files=${FILES:-2000}
size=$(((1 << 30) / files))

chmod 755 "$work"
root=$work/root
mkdir -p "$root/KUPS" "$work/www"
/usr/bin/python3 -B - "$work/spec.json" "$files" "$size" <<'PY'
import json, sys
out, files, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
entries = [{"path": "d%02d/f%04d.bin" % (i % 40, i), "size": size, "kind": "deploy"}
           for i in range(files)]
entries.append({"path": "Ovex.exe", "kind": "deploy", "data": "#!/bin/sh\nexit 0\n"})
json.dump({"project": "ovex", "version": "0.0.0.1", "files": entries}, open(out, "w"))
PY
/usr/bin/python3 KUPS/tests/kupsbuild.py tree "$root/KUPS" "$work/spec.json" >/dev/null
release=$root/KUPS/projects/ovex/releases/0.0.0.1
chmod 755 "$release/deploy/Ovex.exe"

# The server: the listing and the installed release's manifest.
served=$work/www/remote/projects/ovex/releases
mkdir -p "$served/0.0.0.1"
cp "$release/releasemanifest" "$served/0.0.0.1/releasemanifest"
printf '0.0.0.1\n' >"$served/releaselisting_EU"
chmod -R a+rX "$work/www"
port=$(free_loopback_port)
start_nginx "$work" "$port" 1 /remote/projects/ovex/releases/releaselisting_EU
pids+=("$nginx_pid")

cp "$host_bin" "$root/Ovex.exe"
cp -r apps/host/install/Plugins "$root/Plugins"
/usr/bin/python3 - apps/host/install/system.yaml "$root/system.yaml" "127.0.0.1:$port" <<'PY'
import sys
text = open(sys.argv[1]).read()
bundled = 'products:\n  - id: "vantor_saga"\n'
assert bundled in text
text = text.replace(bundled, "products: [{id: ovex, patcher: {id: ovex, components: [{id: ovex,"
                    " type: project, hostname: '%s', remote_path: /remote}]}}]\n" % sys.argv[3])
open(sys.argv[2], "w").write(text)
PY

# A warming read, so both runs meet the same page cache.
(cd "$root" && find KUPS -type f -exec cat {} + >/dev/null)

start=$(date +%s%N)
(cd "$root" && find KUPS -type f -exec md5sum {} + >/dev/null)
end=$(date +%s%N)
md5_s=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')

mkdir -p "$work/ui"
start=$(date +%s%N)
status=0
(cd "$root" && KEST_UI_RECORD=$work/ui ./Ovex.exe --repair=ovex >"$work/host.out" 2>&1) ||
  status=$?
end=$(date +%s%N)
repair_s=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
# The repair relaunches the release and exits 1.
logs=$(find "$root" -name '*.log' -exec cat {} +)
if [[ $status -ne 1 ]] || ! grep -q "Successfully finished full repair" <<<"$logs"; then
  tail -20 "$work/host.out" >&2
  echo "the repair failed (exit $status)" >&2
  exit 1
fi
left=$(find "$release/deploy" -type f | wc -l)
[[ $left -eq $((files + 1)) ]] || { echo "the repair deleted files ($left left)" >&2; exit 1; }

awk -v r="$repair_s" -v m="$md5_s" 'BEGIN {
  printf "windowed full repair %.3f s, find | md5sum %.3f s, ratio %.2f (goal <= 1.5)\n", r, m, r / m
}'
