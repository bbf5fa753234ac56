#!/usr/bin/env bash
# MessagePack read + write of one document: this project's reader and writer
# against python3-msgpack (C extension) on the same bytes, median time of
# five runs each. Prints the ratio (goal: at most 1.0). Builds build/release if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build_release_bench msgpack_codec_bench
bench=build/release/bench/msgpack_codec_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --write-document "$work/document.msgpack"

python_seconds=$(/usr/bin/python3 - "$work/document.msgpack" <<'PY'
import statistics, sys, time
import msgpack
assert msgpack.Unpacker.__module__.startswith("msgpack._cmsgpack"), "msgpack C extension missing"
data = open(sys.argv[1], "rb").read()
times = []
for _ in range(5):
    start = time.perf_counter()
    obj = msgpack.unpackb(data, raw=False, strict_map_key=False)
    out = msgpack.packb(obj, use_bin_type=True)
    del obj, out
    times.append(time.perf_counter() - start)
print(f"{statistics.median(times):.6f}")
PY
)
kest_line=$("$bench" --benchmark_min_time=1 | grep -o 'kest_seconds=[0-9.]* bytes=[0-9]*')
kest_seconds=${kest_line#kest_seconds=}
kest_seconds=${kest_seconds%% *}
echo "document: ${kest_line#* } bytes of MessagePack"
echo "python3-msgpack unpackb+packb: ${python_seconds} s (median)"
echo "ParseMessagePack+WriteMessagePack: ${kest_seconds} s (median)"
awk -v k="$kest_seconds" -v p="$python_seconds" 'BEGIN { printf "ratio %.2f (goal <= 1.0)\n", k / p }'
