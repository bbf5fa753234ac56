#!/usr/bin/env bash
# The install verifier over 50,000 files against find + sqlite3, and the
# rechunker stage on one worker over 1 GiB against openssl dgst -sha256;
# prints both ratios. Uses the Release build in build/release (configured
# here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build_release_bench repair_bench
build/release/bench/repair_bench
