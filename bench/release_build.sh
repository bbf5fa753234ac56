# Sourced, not run: builds the named targets of the Release build with the
# benchmarks (build/release), configuring it when it is missing or was
# configured without them. Callers stand at the top of the repository.
build_release_bench() {
  local build=build/release
  if [[ ! -f $build/build.ninja ]] || ! grep -q 'KEST_BENCH:BOOL=ON' $build/CMakeCache.txt; then
    cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_TESTS=OFF -DKEST_BENCH=ON \
      >/dev/null
  fi
  cmake --build $build --target "$@" -j"${JOBS:-4}" >/dev/null
}
