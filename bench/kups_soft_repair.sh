#!/usr/bin/env bash
# The check phase of a soft repair (kups-patch --soft-repair over a flagged,
# sound release: nothing is downloaded) against plain tools, one run each,
# ratio printed. The release holds 1 GiB in 10,000 files: half loose in the
# deploy folder, half archived, a quarter of those stored ZLIB. The plain
# side hashes the same bytes: `md5sum` of every file that is not stored
# ZLIB, kept loose, plus `pigz -d -z -p 1 | md5sum` of the ZLIB members
# extracted beforehand. Goal <= 1.5. FILES scales the run (default 10000).
# Uses the Release build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=$PWD/build/release
build_release_bench kups-patch
files=${FILES:-10000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/KUPS" "$work/loose" "$work/zlib"
/usr/bin/python3 -B - "$work" "$files" <<'PY'
import os, sys, zlib
sys.path.insert(0, "KUPS/tests")
import kupsbuild
work, files = sys.argv[1], int(sys.argv[2])
size = (1 << 30) // 10000
entries = []
for i in range(files):
    body = os.urandom(size // 2).hex().encode()
    path = "d%d/f%d.bin" % (i % 100, i)
    # 0, 2: loose; 1: archived NONE; 3: archived ZLIB when i % 8 == 3, else NONE
    kind = "deploy" if i % 2 == 0 else ("zlib" if i % 8 == 3 else "none")
    if kind == "zlib":
        source = os.path.join(work, "zlib", "f%d.zz" % i)
        open(source, "wb").write(zlib.compress(body))
        plain = os.path.join(work, "zlib", "f%d.plain" % i)
    else:
        plain = source = os.path.join(work, "loose", "f%d.bin" % i)
    open(plain, "wb").write(body)
    entries.append({"path": path, "kind": kind, "file": plain})
kupsbuild.write_tree(os.path.join(work, "KUPS"), {"project": "p", "version": "0.0.0.1",
                                                  "compressed_sizes": True, "files": entries})
for name in os.listdir(os.path.join(work, "zlib")):
    if name.endswith(".plain"):
        os.remove(os.path.join(work, "zlib", name))
PY
release=$work/KUPS/projects/p/releases/0.0.0.1

seconds() { # command...: the wall time in ns
  local start end
  start=$(date +%s%N); "$@" >/dev/null; end=$(date +%s%N)
  echo $((end - start))
}
ours() {
  : >"$release/SOFT_REPAIR"
  "$build/apps/kupspatch/kups-patch" --root "$work/KUPS" --host 127.0.0.1:9 --path /remote \
    --id p --region EUW --soft-repair 2>/dev/null | grep -qx true
}
plain() {
  (cd "$work/loose" && ls | xargs md5sum) >/dev/null
  (cd "$work/zlib" && ls | xargs pigz -d -z -p 1 -c) | md5sum >/dev/null
}
ours; plain  # warm the page cache
a=$(seconds ours); b=$(seconds plain)
/usr/bin/python3 -c "
a,b=[int(x)/1e9 for x in '$a $b'.split()]
print('soft-repair check %.3f s, md5sum + pigz %.3f s, ratio %.2f (goal <= 1.5)' % (a, b, a / b))"
