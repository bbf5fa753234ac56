#!/usr/bin/env bash
# Runs bench/patch_database_bench.cpp on the Release build (build/release,
# configured here when missing): the patch database's ReplaceChunks (100,000
# rows in 100 calls) and SelectAllChunks (1,000,000 rows) against the sqlite3
# shell running the same inserts and the same full select, on the file
# system of KEST_BENCH_DIR (default TMPDIR, else /tmp), with the ratios printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 shell (Debian package sqlite3)" >&2; exit 1; }
source bench/release_build.sh
build_release_bench patch_database_bench
build/release/bench/patch_database_bench "$@"
