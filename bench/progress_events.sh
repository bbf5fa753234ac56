#!/usr/bin/env bash
# Runs bench/progress_events_bench.cpp on the Release build (build/release,
# configured here when missing): 1,000,000 "executor.slice_written" events
# through the patcher's logger, the patch log sink and the progress
# aggregator, against snprintf of the same message, with the ratio printed
# at the end (goal <= 8).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build_release_bench progress_events_bench
build/release/bench/progress_events_bench "$@"
