#!/usr/bin/env bash
# The client's migration of a legacy installation against /usr/bin/python3,
# one run each, ratio printed: a client project of FILES files (default
# 20,000) in FOLDERS folders (default 2,000): half in the source release's
# deploy folder, a quarter managed, a quarter in an older release. The
# migration (headless, bench/client_migration_bench.cpp) runs on one tree;
# a Python script walks an identical copy and makes the same os.rename,
# os.unlink and os.rmdir calls (goal <= 1.0). Uses the Release build in
# build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/release_build.sh
build=build/release
build_release_bench client_migration_bench
files=${FILES:-20000}
folders=${FOLDERS:-2000}

work=$(mktemp -d "$KEST_BENCH_DIR/client-migration-XXXXXX")
trap "rm -rf \"$work\"" EXIT
/usr/bin/python3 - "$work/ours" "$files" "$folders" <<'PY'
import os, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
project = os.path.join(root, "KUPS/projects/vantor_client")
homes = ["releases/0.0.0.2/deploy", "releases/0.0.0.2/deploy", "managedfiles/0.0.0.2",
         "releases/0.0.0.1/deploy"]
os.makedirs(os.path.join(root, "Config"))
for d in range(folders):
    os.makedirs(os.path.join(project, homes[d % 4], "d%d" % d))
for i in range(files):
    d = i % folders
    with open(os.path.join(project, homes[d % 4], "d%d" % d, "f%d.bin" % i), "wb") as f:
        f.write(b"x" * (64 + i % 1024))
PY
cp -a "$work/ours" "$work/theirs"
sync

python_ms=$(/usr/bin/python3 - "$work/theirs" <<'PY'
import os, sys, time
started = time.perf_counter()
root = sys.argv[1]
projects = os.path.join(root, "KUPS/projects")
source = os.path.join(projects, "vantor_client/releases/0.0.0.2/deploy")
for name in sorted(os.listdir(projects)):
    if not name.startswith("vantor_client"):
        continue
    folder = os.path.join(projects, name)
    moves, managed, deletions, directories = [], [], [], []
    for parent, dirs, names in os.walk(folder):
        dirs.sort()
        directories.extend(os.path.join(parent, d) for d in dirs)
        for n in sorted(names):
            path = os.path.join(parent, n)
            relative = os.path.relpath(path, folder)
            if path.startswith(source + "/"):
                moves.append((path, relative.split("/", 3)[3]))
            elif relative.startswith("managedfiles/"):
                managed.append((path, relative.split("/", 2)[2]))
            else:
                deletions.append(path)
    directories.append(folder)
    made = set()
    for path, target in moves + managed:
        target = os.path.join(root, target)
        parent = os.path.dirname(target)
        if parent not in made:
            os.makedirs(parent, exist_ok=True)
            made.add(parent)
        os.rename(path, target)
    for path in deletions:
        os.unlink(path)
    for path in sorted(directories, reverse=True):
        os.rmdir(path)
print("%.0f" % ((time.perf_counter() - started) * 1000))
PY
)

sync
json=$work/bench.json
KEST_MIGRATION_ROOT=$work/ours $build/bench/client_migration_bench --benchmark_format=json \
  >"$json" 2>/dev/null
[[ ! -e $work/ours/KUPS/projects/vantor_client ]] || { echo "project left behind" >&2; exit 1; }
diff <(cd "$work/ours" && find . -path ./Config -prune -o -print | sort) \
  <(cd "$work/theirs" && find . -path ./Config -prune -o -print | sort) >/dev/null ||
  { echo "the trees differ" >&2; exit 1; }
/usr/bin/python3 - "$json" "$python_ms" <<'PY'
import json, sys
runs = [r for r in json.load(open(sys.argv[1]))["benchmarks"] if not r.get("error_occurred")]
if not runs:
    sys.exit("the migration failed")
ours, python = runs[0]["real_time"], max(float(sys.argv[2]), 1.0)
print("migration %.0f ms, python3 %.0f ms, ratio %.2f (goal <= 1.0)" % (ours, python, ours / python))
PY
