#!/usr/bin/env bash
# Peak memory of patchctl's fresh update and seed runs of 256 MiB and 1 GiB
# releases (random data, 1 MiB chunks) on the Release build: each run under
# 512 MiB, and the 1 GiB runs within 32 MiB of the 256 MiB ones
# (tests/scripts/memory_bounds.py). Installs nginx when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/nginx_common.sh
source bench/release_build.sh
command -v nginx >/dev/null || install_without_services nginx
build_release_bench patchctl
/usr/bin/python3 tests/scripts/memory_bounds.py --patchctl build/release/apps/patchctl/patchctl \
  --sizes 256,1024 --ceiling 512
