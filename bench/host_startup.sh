#!/usr/bin/env bash
# Start-up time and idle RSS of kest-host against remoting-testhost over TLS
# with the same certificate (see host_startup.py). Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/bench_common.sh
build_testhost
cmake --build build/release --target kest-host -j"${JOBS:-4}" >/dev/null
/usr/bin/python3 bench/host_startup.py build/release/apps/host/kest-host "$host_bin" \
  apps/host/install "$work"
