#!/usr/bin/env bash
# Seeding and installing from a seed against reference tools, in the same
# run (Release build in build/release, configured here when missing), over
# the 1 GiB release of build_text_release (64 KiB chunks, 256 to a bundle):
#  - seeding: every chunk from nginx into seed bundles (chunk downloader
#    without decompression, BuildSeedBundles, WriteSeedBundles) against
#    `curl --parallel --parallel-max 8` of the same bundles to files;
#  - installing with nginx stopped: every chunk through a seed downloader,
#    verified and written to one file, against `zstd -d` of the seed
#    bundles' data regions into one file on the same disk.
# Best of three each. Prints the times and the ratios (seeding: reference /
# ours, goal >= 0.7; installing: ours / reference, goal <= 1.5). Installs
# nginx with apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/nginx_common.sh
nginx_bench_setup seed_bench

port=$(free_loopback_port)
mkdir -p "$work/fetched"
build_text_release "$work"
start_nginx "$work" "$port" 1 "/releases/$manifest.manifest" "sendfile on;"
base=http://127.0.0.1:$port
manifest_file=$work/www/releases/$manifest.manifest

write_bundle_fetch_list "$work" "$base"
fetch() { fetch_bundles "$work"; }
seed() {
  rm -rf "$work/seed"
  "$client" seed "$base" "$manifest_file" "$work/seed"
}
cat "$work"/www/bundles/* >/dev/null  # into the page cache for both sides
seed_ref=$(for _ in 1 2 3; do elapsed fetch; done | best)
seed_ours=$(for _ in 1 2 3; do seed; done | best)

# Installing, with the server gone.
kill "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""
/usr/bin/python3 - "$work/seed" >"$work/regions" <<'PY'
import os, struct, sys
directory = sys.argv[1]
for name in sorted(os.listdir(directory)):
    data = open(os.path.join(directory, name), 'rb').read()
    count = struct.unpack_from('<I', data, len(data) - 12)[0]
    print(name, len(data) - 20 - 16 * count)
PY
unpack() {
  rm -f "$work/out"
  while read -r name size; do
    head -c "$size" "$work/seed/$name" | zstd -d -q -c >>"$work/out"
  done <"$work/regions"
}
install() {
  rm -f "$work/out"
  "$client" install "$manifest_file" "$work/seed" "$work/out"
}
cat "$work"/seed/* >/dev/null
install_ref=$(for _ in 1 2 3; do elapsed unpack; done | best)
install_ours=$(for _ in 1 2 3; do install; done | best)

seeds=$(ls "$work/seed" | wc -l)
echo "1 GiB release, 64 KiB chunks, $seeds seed bundles of 16 MiB"
echo "seeding from nginx: reference (curl --parallel-max 8) ${seed_ref} s, seeder ${seed_ours} s"
awk -v a="$seed_ours" -v b="$seed_ref" 'BEGIN { printf "  ratio (reference / ours): %.2f (goal >= 0.7)\n", b / a }'
echo "installing from the seed, nginx stopped: reference (zstd -d into one file) ${install_ref} s, seed downloader ${install_ours} s"
awk -v a="$install_ours" -v b="$install_ref" 'BEGIN { printf "  ratio (ours / reference): %.2f (goal <= 1.5)\n", a / b }'
