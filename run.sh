#!/usr/bin/env bash
# Installs what is missing, builds Release in build/release and runs the host
# with the bundled default installation.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-packages.sh scripts/packages.txt
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_TESTS=OFF >/dev/null
cmake --build build/release
host=build/release/apps/kest-host
if [[ ! -x "$host" ]]; then
  echo "The host program is not built yet: the build finished, there is nothing to run."
  exit 0
fi
exec "$host" "$@"
