#!/usr/bin/env bash
# The kill-and-resume script at full size (tests/scripts/kill_resume.py
# --full): a 256 MiB release, 20 random kill instants and a chain of three
# killed runs. Uses PATCHCTL when set, else the Release build. Installs
# nginx when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/nginx_common.sh
source bench/release_build.sh
command -v nginx >/dev/null || install_without_services nginx
if [[ -z ${PATCHCTL:-} ]]; then
  build_release_bench patchctl
  PATCHCTL=build/release/apps/patchctl/patchctl
fi
/usr/bin/python3 tests/scripts/kill_resume.py --patchctl "$PATCHCTL" --full "$@"
