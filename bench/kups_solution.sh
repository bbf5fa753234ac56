#!/usr/bin/env bash
# A solution install with the solution deploy folder through kups-patch
# against one loopback nginx, one run, with the times and the ratio:
#   3 projects of 1 GiB in total (3,000 files, about 59 % of them loose, so
#   600 MiB land in the solution deploy folder) against one `curl -K` list of
#   the same files plus `cp -r` of the projects' loose files into one folder
#   (goal <= 1.5).
# Uses the Release build in build/release (configured here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/nginx_common.sh
nginx_bench_setup kups-patch apps/kupspatch/kups-patch
tool=$client
chmod 755 "$work"

# The server tree: projects p0..p2, release 1.0.0.1 each, 1,000 files of
# text-like bytes per project, 586 of them loose and the rest archived;
# solution "sol" 1.0.0.1 lists all three in configuration "en_US".
/usr/bin/python3 -B - "$work" <<'PY'
import base64, hashlib, os, sys
sys.path.insert(0, "KUPS/tests")
import kupsbuild
work = sys.argv[1]
www = os.path.join(work, "www", "remote")
projects, count, loose = 3, 1000, 586
size = (1 << 30) // (projects * count)
with open(os.path.join(work, "curl.list"), "w") as listing:
    for p in range(projects):
        name = "p%d" % p
        release = os.path.join(www, "projects", name, "releases", "1.0.0.1")
        entries = []
        for i in range(count):
            path = "%s/d%02d/f%04d.bin" % (name, i % 20, i)
            body = base64.b64encode(os.urandom(size * 3 // 4 + 3))[:size]
            target = os.path.join(release, "files", path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            open(target, "wb").write(body)
            flags = 0 if i < loose else 2
            entries.append({"path": path, "version": 0x01000001,
                            "md5": hashlib.md5(body).hexdigest(), "flags": flags,
                            "size": len(body), "compressed": 0})
            listing.write("%s %s %s\n" % (name, "loose" if flags == 0 else "archived", path))
        open(os.path.join(release, "releasemanifest"), "wb").write(
            kupsbuild.Rlsm(entries, name, 0x01000001).encode())
        open(os.path.join(release, "..", "releaselisting_EUW"), "w").write("1.0.0.1\n")
solution = os.path.join(www, "solutions", "sol", "releases")
os.makedirs(os.path.join(solution, "1.0.0.1"))
open(os.path.join(solution, "releaselisting_EUW"), "w").write("1.0.0.1\n")
names = ["p%d" % p for p in range(projects)]
open(os.path.join(solution, "1.0.0.1", "solutionmanifest"), "wb").write(kupsbuild.write_text(
    "solution", {"name": "sol", "version": "1.0.0.1",
                 "projects": [{"name": n, "version": "1.0.0.1", "priority": 5 - i}
                              for i, n in enumerate(names)],
                 "configurations": [{"name": "en_US", "projects": names}]}))
PY
chmod -R a+rX "$work/www"

port=$(free_loopback_port)
start_nginx "$work" "$port" 1 /remote/solutions/sol/releases/releaselisting_EUW
host=127.0.0.1:$port

# Baseline: one curl list of every file, then cp -r of each project's loose
# files into one deploy folder.
: >"$work/curl.cfg"
while read -r project kind path; do
  printf 'url = "http://%s/remote/projects/%s/releases/1.0.0.1/files/%s"\noutput = "%s/curl/%s/%s/%s"\n' \
    "$host" "$project" "$path" "$work" "$project" "$kind" "$path" >>"$work/curl.cfg"
done <"$work/curl.list"
sync
start=$(date +%s%N)
curl -s --create-dirs -K "$work/curl.cfg"
mkdir -p "$work/deploy"
for project in p0 p1 p2; do cp -r "$work/curl/$project/loose/." "$work/deploy/"; done
end=$(date +%s%N)
baseline_s=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
deployed=$(find "$work/deploy" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
rm -rf "$work/curl" "$work/deploy"

# kups-patch: the solution install with its deploy folder.
mkdir -p "$work/KUPS"
sync
start=$(date +%s%N)
"$tool" --root "$work/KUPS" --host "$host" --path /remote --id sol --region EUW --solution \
  --install --version 1.0.0.1 --locale en_US --copy-to-solution 2>"$work/install.log" ||
  { tail -20 "$work/install.log" >&2; exit 1; }
end=$(date +%s%N)
install_s=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
release=$work/KUPS/solutions/sol/releases/1.0.0.1
[[ -f $release/S_OK ]] || { echo "install incomplete" >&2; exit 1; }
[[ $(find "$release/deploy" -type f | wc -l) -eq $((3 * 586)) ]] ||
  { echo "deploy folder incomplete" >&2; exit 1; }

awk -v b="$baseline_s" -v i="$install_s" -v d="$deployed" 'BEGIN {
  printf "solution install, 1 GiB in 3 projects, %.0f MiB deployed: kups-patch %.3f s, curl -K + cp -r %.3f s, ratio %.2f (goal <= 1.5)\n", d / 1048576, i, b, i / b
}'
