#!/usr/bin/env bash
# Loads 20 signed plugin libraries of 2 MiB each through the plugin manager
# (check through one descriptor, load, entry, initializer) and times the same
# files in a python3 loop (read, hashlib.sha256, ctypes.CDLL with
# RTLD_LOCAL), in one run; prints the "Loaded all plugins in" figure against
# the loop's time (goal: ours / reference <= 1.5), medians of five rounds.
# Both read cached files.
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench plugin_loading_bench
bench=$PWD/$build/bench/plugin_loading_bench
scripts=$PWD/scripts

work=$(mktemp -d)
trap '[[ -n "${KEEP_WORK:-}" ]] || rm -rf "$work"' EXIT
cd "$work"
printf 'app:\n  app_name: KestClient\n' >system.yaml
"$scripts/make_install_keys.sh" "$work" "$work/.keys" >/dev/null
fingerprint=$(openssl x509 -in plugin-signing/signer.pem -outform DER | openssl dgst -sha256 -r |
  cut -d' ' -f1)
# 2 MiB of data in a section of its own, and the entry with an initializer.
cat >padded.c <<'C'
#include <stddef.h>
__attribute__((used)) const unsigned char blob[2 << 20] = {1, 2, 3};
static void Init(void* context, void* const* host) { (void)context; (void)host; }
static void* const lifecycle[3] = {(void*)Init, NULL, NULL};
__attribute__((visibility("default"))) void Create(void** record) {
  /* The lifecycle word at offset 12 of the packed record. */
  __builtin_memcpy((char*)record + 12, &(const void*){lifecycle}, sizeof(void*));
}
C
gcc -shared -fPIC -O1 -s -fvisibility=hidden -o padded.so padded.c
mkdir -p root
manifest=""
for i in $(seq 1 20); do
  name=kpf-be-pad$i
  mkdir -p root/$name
  cp padded.so root/$name/$name.so
  "$scripts/sign_plugin.sh" root/$name/$name.so "$work" "$work/.keys"
  printf '{"name":"%s","version":"1.0.0","kestMeta":{"type":"backend"}}' $name \
    >root/$name/description.json
  manifest+="${manifest:+,}{\"name\":\"$name\",\"version\":\"1.0.0\"}"
done
printf '{"id":1,"preloaded_plugins":[],"plugins":[%s]}' "$manifest" >root/plugin-manifest.json
cat root/*/*.so >/dev/null

# Five rounds, each a fresh process of both sides, alternating; the medians
# are compared (the machine is shared, single runs vary by a factor of 2).
cat >reference.py <<'PY'
import ctypes, hashlib, os, sys, time
paths = [os.path.join(sys.argv[1], "kpf-be-pad%d" % i, "kpf-be-pad%d.so" % i) for i in range(1, 21)]
start = time.perf_counter()
for path in paths:
    with open(path, "rb") as f:
        hashlib.sha256(f.read()).digest()
    ctypes.CDLL(path, mode=os.RTLD_LOCAL)
print("%.3f" % ((time.perf_counter() - start) * 1000))
PY
ours_runs=()
reference_runs=()
for round in 1 2 3 4 5; do
  ours_runs+=("$("$bench" "$work/root" "$work" "$fingerprint" 2>&1 |
    sed -n 's/.*Loaded all plugins in \([0-9.]*\) milliseconds.*/\1/p')")
  reference_runs+=("$(/usr/bin/python3 reference.py "$work/root")")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
echo "plugin manager runs (ms): ${ours_runs[*]}"
echo "python3 loop runs (ms): ${reference_runs[*]}"
ours=$(median "${ours_runs[@]}")
reference=$(median "${reference_runs[@]}")
/usr/bin/python3 -c "
ours, ref = $ours, $reference
print('plugin manager load / python3 loop, medians of 5: %.3f ms / %.3f ms = %.2f (goal <= 1.5)' % (ours, ref, ours / ref))"
