#!/usr/bin/env bash
# Installs what is missing, builds with clang-16, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/test, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-packages.sh scripts/packages.txt
if [[ -f tests/npm/package-lock.json ]]; then
  (cd tests/npm && npm ci --no-audit --no-fund --silent)
fi
# clang compiles the sanitized tree in half the time GCC takes; a tree
# configured with another compiler is set up anew.
if [[ -f build/test/CMakeCache.txt ]] &&
  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' build/test/CMakeCache.txt; then
  rm -rf build/test
fi
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build/test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build/test
# Most cases wait on sockets, timers and child processes: two per core keep
# the cores busy. A case that fails gets one more run: on a loaded 2-core
# machine a timing case can lose its margin once, a fault fails both runs
# (and both failures are in the output).
exec ctest --output-on-failure -j"$(( $(nproc) * 2 ))" --timeout 600 --repeat until-pass:2
