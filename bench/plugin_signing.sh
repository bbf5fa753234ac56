#!/usr/bin/env bash
# Times, as processes in one hyperfine run, the plugin code-signing check and
# file warming against reference tools (goal: ours / reference <= 1.2 each):
#   a 20 MiB signed PE32 DLL   against  osslsigncode verify
#   a 20 MiB signed ELF library against  openssl cms -verify
#   warming a cached 200 MiB file against dd if=f of=/dev/null bs=1M
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench plugin_signing_bench
bench=$PWD/$build/bench/plugin_signing_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
Module/kPluginManager/tests/make_signing_fixtures.sh "$work" >/dev/null
cd "$work"
# 20 MiB of data in a section of its own.
cat >big.c <<'C'
__attribute__((used)) const unsigned char blob[20 << 20] = {1, 2, 3};
int load_big(void) { return blob[0]; }
C
i686-w64-mingw32-gcc -shared -O1 -s -o big.dll big.c
gcc -shared -fPIC -O1 -s -o big.so big.c
osslsigncode sign -certs one.pem -key one.key -h sha256 -in big.dll -out big-signed.dll >/dev/null
openssl cms -sign -binary -outform DER -in big.so -signer one.pem -inkey one.key -out big.so.p7s
head -c $((200 << 20)) /dev/urandom >warm.bin
cat big-signed.dll big.so warm.bin >/dev/null
fingerprint=$(awk '$1 == "one" { print $2 }' fingerprints.txt)

hyperfine -N --warmup 2 --runs 10 --export-json times.json \
  "$bench verify big-signed.dll root.pem $fingerprint" \
  "osslsigncode verify -CAfile root.pem -in big-signed.dll" \
  "$bench verify big.so root.pem $fingerprint" \
  "openssl cms -verify -binary -inform DER -in big.so.p7s -content big.so -CAfile root.pem -purpose any -out /dev/null" \
  "$bench warm warm.bin" \
  "dd if=warm.bin of=/dev/null bs=1M" >/dev/null

/usr/bin/python3 - times.json <<'PY'
import json, sys
runs = [r["mean"] for r in json.load(open(sys.argv[1]))["results"]]
names = ["PE check / osslsigncode verify", "ELF check / openssl cms -verify",
         "WarmFile / dd"]
for i, name in enumerate(names):
    ours, reference = runs[2 * i], runs[2 * i + 1]
    print("%-34s %.4f s / %.4f s = %.2f (goal <= 1.2)" % (name, ours, reference, ours / reference))
PY
