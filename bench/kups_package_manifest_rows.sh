#!/usr/bin/env bash
# A legacy install whose package manifest holds far more rows than its
# release lists: a release of two files, and a package manifest of
# 7,064,085 rows "/fNNNNNNNN,b,0,0,0" (134,217,632 bytes, just under the
# manifest's 128 MiB bound) from one loopback nginx. Prints the exit status,
# the elapsed and CPU seconds and the peak memory (maxrss, /usr/bin/time -v)
# of `kups-patch --install`. No reference tool: the figure is the memory.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/nginx_common.sh
nginx_bench_setup kups-patch apps/kupspatch/kups-patch
tool=$client
chmod 755 "$work"

/usr/bin/python3 -B - "$work" <<'PY'
import hashlib, os, sys
sys.path.insert(0, "KUPS/tests")
import kupsbuild
work = sys.argv[1]
release = os.path.join(work, "www/remote/projects/app/releases/1.0.0.1")
entries = []
for path in ("a.dat", "b.dat"):
    body = (path * 500).encode()
    target = os.path.join(release, "files", path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    open(target, "wb").write(body)
    entries.append({"path": path, "version": 0x01000001, "md5": hashlib.md5(body).hexdigest(),
                    "flags": 0, "size": len(body), "compressed": 0})
open(os.path.join(release, "releasemanifest"), "wb").write(
    kupsbuild.Rlsm(entries, "app", kupsbuild.parse_version("1.0.0.1")).encode())
open(os.path.join(release, "../releaselisting_EUW"), "w").write("1.0.0.1\n")
packages = os.path.join(release, "packages/files")
os.makedirs(packages, exist_ok=True)
with open(os.path.join(packages, "packagemanifest"), "wb") as out:
    out.write(b"packagemanifest\r\n")
    for start in range(0, 7064085, 100000):
        out.write(b"".join(b"/f%08d,b,0,0,0\n" % i
                           for i in range(start, min(start + 100000, 7064085))))
PY
chmod -R a+rX "$work/www"
echo "package manifest: $(stat -c %s "$work/www/remote/projects/app/releases/1.0.0.1/packages/files/packagemanifest") bytes"

port=$(free_loopback_port)
start_nginx "$work" "$port" 1 /remote/projects/app/releases/releaselisting_EUW
mkdir -p "$work/KUPS"
status=0
/usr/bin/time -v -o "$work/time.txt" "$tool" --root "$work/KUPS" --host "127.0.0.1:$port" \
  --path /remote --id app --region EUW --install 2>"$work/install.log" || status=$?
grep -h "more rows than allowed\|without using a package" "$work/install.log" | head -3 || true
awk -F': ' -v status="$status" '
  /Elapsed \(wall clock\)/ { wall = $2 }
  /User time/ { user = $2 }
  /System time/ { sys = $2 }
  /Maximum resident set size/ { rss = $2 }
  END { printf "kups-patch --install: exit %d, wall %s, CPU %.2f s, maxrss %d KB\n",
        status, wall, user + sys, rss }' "$work/time.txt"
