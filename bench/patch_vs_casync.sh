#!/usr/bin/env bash
# patchctl against casync (fresh install and an incremental update of a
# 1 GiB release over one nginx) with the zstd -d and dd ceilings; see
# patch_vs_casync.py. Release build; installs casync, nginx and zstd with
# apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/nginx_common.sh
source bench/release_build.sh
missing=()
for tool in casync nginx zstd; do command -v $tool >/dev/null || missing+=("$tool"); done
install_without_services "${missing[@]}"
build_release_bench patchctl
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 bench/patch_vs_casync.py --patchctl build/release/apps/patchctl/patchctl --work "$work"
