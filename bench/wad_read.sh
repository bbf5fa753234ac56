#!/usr/bin/env bash
# Times, as processes in one hyperfine run, reading every chunk of a 100 MiB
# WAD archive of 1 MiB zstd chunks through the file providers against the
# floor of the same work done by outside tools: sha256sum of the compressed
# chunk files plus zstd -d -c of them to /dev/null (goal: ours / reference
# <= 1.2). Uses the Release build in build/release (configured here when
# missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench wad_read_bench
bench=$PWD/$build/bench/wad_read_bench
builder=$PWD/tests/scripts/wad_builder.py

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out wad.key 2>/dev/null
openssl pkey -in wad.key -pubout -out wad.pem
mkdir -p files chunks
entries=()
paths=()
for i in $(seq -w 1 100); do
  # Text that compresses to about three quarters of its size.
  head -c $((786432)) /dev/urandom | base64 -w 0 | head -c $((1 << 20)) >files/$i
  entries+=("assets/file-$i=files/$i")
  paths+=("assets/file-$i")
done
/usr/bin/python3 -B "$builder" build --key wad.key --out big.wad --chunks chunks "${entries[@]}"
cat big.wad chunks/* >/dev/null

hyperfine --warmup 2 --runs 10 --export-json times.json \
  "$bench big.wad wad.pem ${paths[*]}" \
  "sha256sum chunks/* >/dev/null && zstd -q -d -c chunks/* >/dev/null" >/dev/null

/usr/bin/python3 - times.json <<'PY'
import json, sys
ours, reference = [r["mean"] for r in json.load(open(sys.argv[1]))["results"]]
print("WAD chunks through the providers / sha256sum + zstd -d: %.4f s / %.4f s = %.2f "
      "(goal <= 1.2)" % (ours, reference, ours / reference))
PY
