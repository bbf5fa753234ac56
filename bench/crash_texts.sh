#!/usr/bin/env bash
# Times the crash-time process information text against `find /proc/[0-9]*/fd
# -mindepth 1 -maxdepth 1 | wc -l` (the same descriptor walk done by tools)
# and prints both and the ratio. Uses the Release build in build/release
# (configured when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build_release_bench crash_texts_bench
build/release/bench/crash_texts_bench "$@"
