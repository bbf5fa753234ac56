#!/usr/bin/env bash
# Installs what is missing, builds Release in build/release and runs the host
# from build/release/install/, a copy of the bundled default installation
# (apps/host/install/) made on the first run; later runs keep what the host
# wrote there (keys, settings, logs). Arguments go to the host, which
# scripts/start_host.sh starts and watches: Ctrl-C or SIGTERM is passed on to
# the host; the script exits with the host's code.
# CMAKE_BUILD_PARALLEL_LEVEL=N caps the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
scripts/ensure-packages.sh scripts/packages.txt
if [[ ! -f build/release/build.ninja ]]; then
  cat <<MSG
First build of build/release: configuring takes about a minute without
output, then building everything takes many minutes on a small machine (every
core is used; CMAKE_BUILD_PARALLEL_LEVEL=2 ./run.sh caps it at 2 jobs).
Later runs rebuild only what changed.
MSG
else
  echo "Checking the Release build in build/release (CMAKE_BUILD_PARALLEL_LEVEL caps its jobs)."
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_TESTS=OFF >/dev/null
cmake --build build/release
host=build/release/apps/host/kest-host
if [[ ! -x "$host" ]]; then
  echo "The host program is not built yet: the build finished, there is nothing to run."
  exit 0
fi

exec scripts/start_host.sh build/release "$root/build/release/install" "$@"
