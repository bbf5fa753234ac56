#!/usr/bin/env bash
# Builds the unit tests of the services, the local API server, the bindings,
# the client, the foundation, the patcher's base and object, KUPS and the integration
# tests, with ThreadSanitizer in build/tsan and runs them; any race report
# fails the run. Not part of CI: scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh scripts/packages.txt
# The test executables of these folders (one per folder), each case in a
# process of its own as ctest runs them.
folders=(services remoting_server remoting_binding kClient foundation patcher_base patcher KUPS integration)
targets=()
for f in "${folders[@]}"; do targets+=("${f}_tests"); done
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEST_TSAN=ON >/dev/null
cmake --build build/tsan -j4 --target "${targets[@]}" remoting-testhost
# The test host inherits these: a race in it makes its exit status non-zero,
# which the integration tests check.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
# ThreadSanitizer of GCC 12 cannot map its shadow with the kernel's full
# address randomisation.
run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi
labels=$(IFS='|'; echo "^(${folders[*]})\$")
exec "${run[@]}" ctest --test-dir build/tsan -L "$labels" -j"$(nproc)" --output-on-failure
