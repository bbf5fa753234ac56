#!/usr/bin/env bash
# The chunk downloader against curl and zstd, both fetching from one nginx on
# a free loopback port in the same run (Release build in build/release,
# configured here when missing): every chunk of a 1 GiB release (64 KiB
# chunks, type-2 ids, 256 chunks to a bundle, built by
# tests/scripts/release_builder.py) through ChunkDownloader::DownloadChunks
# with decompression, against `curl --parallel --parallel-max 8` of the same
# bundles followed by `zstd -d` of their data regions. Best of three each.
# Prints both times and the ratio (ours / reference: at most 2 is the goal).
# Installs nginx with apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh

source bench/nginx_common.sh
nginx_bench_setup chunk_downloader_bench

port=$(free_loopback_port)
mkdir -p "$work/fetched"
build_text_release "$work"
start_nginx "$work" "$port" 1 "/releases/$manifest.manifest" "sendfile on;"
base=http://127.0.0.1:$port

# The reference: the bundles with curl, then each data region through zstd.
/usr/bin/python3 - "$work" "$base" <<'PY'
import json, sys
work, base = sys.argv[1], sys.argv[2]
layout = json.load(open(work + "/layout.json"))
with open(work + "/curl.conf", "w") as conf, open(work + "/regions", "w") as regions:
    for bundle in layout["bundles"]:
        name = bundle["id"] + ".bundle"
        conf.write('url = "%s/bundles/%s"\noutput = "%s/fetched/%s"\n' % (base, name, work, name))
        regions.write("%s %d\n" % (name, sum(c["compressed_size"] for c in bundle["chunks"])))
PY
reference() {
  curl -s -f --no-progress-meter --parallel --parallel-max 8 -K "$work/curl.conf"
  while read -r name size; do
    head -c "$size" "$work/fetched/$name" | zstd -d -q -c >/dev/null
  done <"$work/regions"
}
cat "$work"/www/bundles/* >/dev/null  # into the page cache for both sides

ref=$(for _ in 1 2 3; do elapsed reference; done | best)
ours=$(for _ in 1 2 3; do "$client" "$base" "$work/www/releases/$manifest.manifest"; done | best)
bundles=$(ls "$work/www/bundles" | wc -l)
echo "1 GiB release, 64 KiB chunks in $bundles bundles: reference (curl --parallel-max 8, zstd -d) ${ref} s, chunk downloader ${ours} s"
awk -v a="$ours" -v b="$ref" 'BEGIN { printf "  ratio (ours / reference): %.2f (goal <= 2)\n", a / b }'
