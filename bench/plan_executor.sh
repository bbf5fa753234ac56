#!/usr/bin/env bash
# Runs bench/plan_executor_bench.cpp on the Release build (build/release,
# configured here when missing): the plan executor writing a 1 GiB install
# from chunks in memory against dd, and an update that only renames (every
# chunk through the chunk cache) against cp -r, on the file system of
# KEST_BENCH_DIR (default TMPDIR, else /tmp), with the ratios printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build_release_bench plan_executor_bench
build/release/bench/plan_executor_bench "$@"
