#!/usr/bin/env bash
# The chunker (ChunkRange of type 0, 64 KiB average, type-2 ids, one thread)
# against `openssl dgst -sha256` over the same 1 GiB of mixed data
# (KEST_RECHUNK_BENCH_BYTES to change it); prints the throughput ratio.
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build_release_bench rechunk_bench
build/release/bench/rechunk_bench
