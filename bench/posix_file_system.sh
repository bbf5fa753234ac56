#!/usr/bin/env bash
# Runs bench/posix_file_system_bench.cpp on the Release build (build/release,
# configured here when missing): the chunk patcher's Linux file system
# against dd (1 GiB written and read in 64 MiB calls) and find (a listing of
# 50,000 files), on the file system of KEST_BENCH_DIR (default TMPDIR, else /tmp), with
# the ratios printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build_release_bench posix_file_system_bench
build/release/bench/posix_file_system_bench "$@"
