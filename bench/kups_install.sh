#!/usr/bin/env bash
# A whole legacy project install and update through kups-patch against one
# loopback nginx, one run each, with the times and ratios:
#   a fresh install of 1 GiB in 5,000 files (a quarter of them archived)
#   against one `curl -K` list of the same files plus `md5sum -c` (goal <= 1.5);
#   the update to a release with 2 % of the files changed, through VCDIFF
#   patches, against `xdelta3 -d` over the same patches plus `cp` of the
#   unchanged files (goal <= 2).
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/nginx_common.sh
command -v xdelta3 >/dev/null || install_without_services xdelta3
nginx_bench_setup kups-patch apps/kupspatch/kups-patch
tool=$client
chmod 755 "$work"

# The server tree: release 1.0.0.1 (5,000 files of text-like bytes, every
# fourth archived) and 1.0.0.2 (every fiftieth file changed in a few places,
# with its VCDIFF patch); the originals stay in tree1 for the baselines.
/usr/bin/python3 -B - "$work" <<'PY'
import base64, hashlib, json, os, random, subprocess, sys
sys.path.insert(0, "KUPS/tests")
import kupsbuild
work = sys.argv[1]
www = os.path.join(work, "www")
releases = os.path.join(www, "remote/projects/app/releases")
count, size = 5000, (1 << 30) // 5000
rng = random.Random(7)
v1, v2 = [], []
changed = []
for i in range(count):
    path = "d%02d/f%04d.bin" % (i % 40, i)
    body = base64.b64encode(os.urandom(size * 3 // 4 + 3))[:size]
    flags = 2 if i % 4 == 0 else 0
    for root in (os.path.join(work, "tree1"), os.path.join(releases, "1.0.0.1/files")):
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        open(os.path.join(root, path), "wb").write(body)
    entry = {"path": path, "version": 0x01000001, "md5": hashlib.md5(body).hexdigest(),
             "flags": flags, "size": len(body), "compressed": 0}
    v1.append(entry)
    if i % 50 == 7:
        new = bytearray(body)
        for _ in range(8):
            at = rng.randrange(len(new) - 64)
            new[at:at + 64] = base64.b64encode(os.urandom(48))
        new = bytes(new)
        target = os.path.join(work, "tree2", path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        open(target, "wb").write(new)
        changed.append((path, flags))
        entry = dict(entry, version=0x01000002, md5=hashlib.md5(new).hexdigest(), size=len(new))
    v2.append(dict(entry))
for version, entries in (("1.0.0.1", v1), ("1.0.0.2", v2)):
    os.makedirs(os.path.join(releases, version), exist_ok=True)
    open(os.path.join(releases, version, "releasemanifest"), "wb").write(
        kupsbuild.Rlsm(entries, "app", kupsbuild.parse_version(version)).encode())
rows = [{"path": p, "source_file": os.path.join(work, "tree1", p),
         "target_file": os.path.join(work, "tree2", p), "flags": 0x10} for p, _ in changed]
spec = {"base": "/remote", "project": "app", "source": "1.0.0.1", "destination": "1.0.0.2",
        "rows": rows}
kupsbuild.write_patches(www, spec)
# The new files whole too, for a fallback.
for p, _ in changed:
    target = os.path.join(releases, "1.0.0.2/files", p)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    open(target, "wb").write(open(os.path.join(work, "tree2", p), "rb").read())
open(os.path.join(releases, "releaselisting_EUW"), "w").write("1.0.0.1\n")
with open(os.path.join(work, "changed.list"), "w") as out:
    for p, _ in changed:
        out.write(p + "\n")
with open(os.path.join(work, "md5.list"), "w") as out:
    for e in v1:
        out.write("%s  %s\n" % (e["md5"], e["path"]))
PY
chmod -R a+rX "$work/www"

port=$(free_loopback_port)
start_nginx "$work" "$port" 1 /remote/projects/app/releases/releaselisting_EUW
host=127.0.0.1:$port

# Baseline 1: one curl list of every file, then md5sum -c.
: >"$work/curl.cfg"
while read -r _ path; do
  printf 'url = "http://%s/remote/projects/app/releases/1.0.0.1/files/%s"\noutput = "%s/curl/%s"\n' \
    "$host" "$path" "$work" "$path" >>"$work/curl.cfg"
done <"$work/md5.list"
sync
start=$(date +%s%N)
curl -s --create-dirs -K "$work/curl.cfg"
(cd "$work/curl" && md5sum -c --quiet "$work/md5.list")
end=$(date +%s%N)
curl_s=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
rm -rf "$work/curl"

# kups-patch: the fresh install.
mkdir -p "$work/KUPS"
args=(--root "$work/KUPS" --host "$host" --path /remote --id app --region EUW)
sync
start=$(date +%s%N)
"$tool" "${args[@]}" --install --version 1.0.0.1 2>"$work/install.log" ||
  { tail -20 "$work/install.log" >&2; exit 1; }
end=$(date +%s%N)
install_s=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')

# Baseline 2: xdelta3 -d of every patch, cp of every unchanged file.
patches=$work/www/remote/projects/app/releases/1.0.0.2/patches/1.0.0.1
sync
start=$(date +%s%N)
while read -r path; do
  mkdir -p "$work/base2/$(dirname "$path")"
  xdelta3 -d -f -s "$work/tree1/$path" "$patches/$path" "$work/base2/$path"
done <"$work/changed.list"
(cd "$work/tree1" && cut -c35- "$work/md5.list" | grep -vxF -f "$work/changed.list" |
  xargs cp --parents -t "$work/base2" --)
end=$(date +%s%N)
xdelta_s=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
rm -rf "$work/base2"

# kups-patch: the update 1.0.0.1 -> 1.0.0.2.
printf '1.0.0.1\n1.0.0.2\n' >"$work/www/remote/projects/app/releases/releaselisting_EUW"
sync
start=$(date +%s%N)
"$tool" "${args[@]}" 2>"$work/update.log" || { tail -20 "$work/update.log" >&2; exit 1; }
end=$(date +%s%N)
update_s=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
[[ -f $work/KUPS/projects/app/releases/1.0.0.2/S_OK ]] || { echo "update incomplete" >&2; exit 1; }
grep -q 'patches/' "$work/update.log" || { echo "the update used no patch" >&2; exit 1; }

awk -v c="$curl_s" -v i="$install_s" -v x="$xdelta_s" -v u="$update_s" 'BEGIN {
  printf "fresh install, 1 GiB in 5,000 files: kups-patch %.3f s, curl -K + md5sum -c %.3f s, ratio %.2f (goal <= 1.5)\n", i, c, i / c
  printf "update, 2 %% of the files changed: kups-patch %.3f s, xdelta3 -d + cp %.3f s, ratio %.2f (goal <= 2)\n", u, x, u / x
}'
