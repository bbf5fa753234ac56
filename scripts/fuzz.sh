#!/usr/bin/env bash
# Builds a fuzz target with clang-16 and libFuzzer in build/fuzz and runs it:
# scripts/fuzz.sh NAME [SECONDS]. Without NAME, builds and lists them all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh scripts/packages.txt
for p in clang-16 libclang-rt-16-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$p" </dev/null; }
done
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DKEST_FUZZ=ON -DKEST_TESTS=OFF >/dev/null
if [[ $# -eq 0 ]]; then
  cmake --build build/fuzz
  ls build/fuzz/fuzz | grep '^fuzz_' || true
  exit 0
fi
name=$1
cmake --build build/fuzz --target fuzz_"$name"
seconds=${2:-600}
work=build/fuzz/corpus-$name
mkdir -p "$work"
exec build/fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
  "$work" fuzz/corpus/"$name"
