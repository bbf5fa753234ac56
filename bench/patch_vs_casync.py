#!/usr/bin/python3
"""patchctl against casync over one nginx, one run of each.

  patch_vs_casync.py --patchctl PATH --work DIR

Release A: 1 GiB of random data, text, zeros and shared libraries (from
/usr/lib), cut by the test release builder as casync cuts (16/64/256 KiB,
content-defined), chunks compressed with zstd level 3; `casync make
--compression=zstd` of the same tree into a store under the same nginx root.

- Fresh: `patchctl update` against `casync extract`, both into empty
  folders. Goal: casync's time / ours >= 1.5.
- Incremental: release B changes 2 % of A's bytes in three files (one by an
  insertion); patchctl updates its A install to B, `casync extract` of B
  goes into a copy of casync's A. Goals: bytes fetched <= 1.1 x casync's,
  time <= casync's.
- Ceilings: `zstd -d` of the bundles' data into one file and `dd` of the
  install's size; fresh throughput >= 0.5 x the slower of them.
Prints the times, bytes, peak memory of both tools and the ratios.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "scripts"))
from patch_runs import (KINDS, MiB, KiB, RUN_HEADER, Cdn, build_release, copy_tree, make_keys,  # noqa: E402
                        write_file)

SETS = [{"id": 0, "version": 2, "min": 16 * KiB, "avg": 64 * KiB, "max": 256 * KiB}]
PIECE = 64 * MiB
LIBRARIES = "/usr/lib/x86_64-linux-gnu"


def make_tree_a(tree):
    """1 GiB: 6 x 64 MiB random, 5 x 64 MiB text, 2 x 64 MiB zeros and
    about 192 MiB of shared libraries."""
    paths = []
    for kind, count in (("random", 6), ("text", 5), ("zeros", 2)):
        for i in range(count):
            path = "data/%s%d.bin" % (kind, i)
            write_file(tree, path, KINDS[kind](100 + i, PIECE))
            paths.append(path)
    budget = 1024 * MiB - sum(os.path.getsize(os.path.join(tree, p)) for p in paths)
    for name in sorted(os.listdir(LIBRARIES)):
        source = os.path.join(LIBRARIES, name)
        if ".so" not in name or os.path.islink(source) or not os.path.isfile(source):
            continue
        size = os.path.getsize(source)
        if size == 0 or size > budget:
            continue
        with open(source, "rb") as f:
            write_file(tree, "lib/" + name, f.read())
        paths.append("lib/" + name)
        budget -= size
        if budget < 64 * KiB:
            break
    return paths


def make_tree_b(tree_a, tree_b):
    """2 % of the bytes changed in three files; one change is an insertion."""
    copy_tree(tree_a, tree_b)

    def edit(path, change):
        full = os.path.join(tree_b, path)
        data = bytearray(open(full, "rb").read())
        with open(full, "wb") as f:
            f.write(change(data))

    fresh = KINDS["random"]

    def overwrite(data):
        data[len(data) // 2: len(data) // 2 + 8 * MiB] = fresh(7, 8 * MiB)
        return data

    def spots(data):
        for i in range(6):
            at = (i + 1) * len(data) // 7
            data[at: at + MiB] = KINDS["text"](20 + i, MiB)
        return data

    edit("data/random0.bin", overwrite)
    edit("data/text0.bin", spots)
    edit("data/random1.bin", lambda d: d[: len(d) // 3] + fresh(8, 6 * MiB) + d[len(d) // 3:])


def timed(argv, env=None, stdout=subprocess.DEVNULL):
    """(seconds, peak KiB) of a command run under /usr/bin/time."""
    peak = "/tmp/patch_vs_casync.%d.peak" % os.getpid()
    started = time.monotonic()
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak] + argv, check=True, env=env, stdout=stdout)
    seconds = time.monotonic() - started
    with open(peak) as f:
        kib = int(f.read().split()[-1])
    os.remove(peak)
    return seconds, kib


def fetched_bytes(cdn, prefix, since, run=None):
    total = 0
    for request in cdn.requests()[since:]:
        if request["uri"].startswith(prefix) and (run is None or request["run"] == run):
            total += request["bytes"]
    return total


def tree_size(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--patchctl", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = args.work
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    tree_a, tree_b = os.path.join(work, "tree-a"), os.path.join(work, "tree-b")
    print("making the trees and releases ...", flush=True)
    paths = make_tree_a(tree_a)
    make_tree_b(tree_a, tree_b)
    private, public = make_keys(work)
    entries = [{"path": p, "type": 0} for p in paths]
    id_a, layout_a = build_release(tree_a, {"chunking_parameter_sets": SETS, "files": entries}, www, private,
                                   work, "a", 256)
    id_b, _ = build_release(tree_b, {"chunking_parameter_sets": SETS, "files": entries}, www, private, work,
                            "b", 256)
    store = os.path.join(www, "store")
    for tree, index in ((tree_a, "a.caidx"), (tree_b, "b.caidx")):
        subprocess.run(["casync", "make", "--compression=zstd", "--chunk-size=16K:64K:256K", "--store=" + store,
                        os.path.join(www, index), tree], check=True, stdout=subprocess.DEVNULL)
    install_size = tree_size(tree_a)

    cdn = Cdn(os.path.join(work, "cdn"), www)
    try:
        def patchctl(release_id, root, run):
            return [args.patchctl, "update", "--manifest-url", cdn.url("/releases/%s.manifest" % release_id),
                    "--manifest", os.path.join(work, "local.manifest"), "--root", root,
                    "--db", os.path.join(work, "patch.db"), "--key", public, "--retries", "2",
                    "--header", "%s:%s" % (RUN_HEADER, run)]

        def casync(index, target):
            return ["casync", "extract", "--store=" + cdn.url("/store"), cdn.url("/" + index), target]

        env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"))
        os.makedirs(env["TMPDIR"], exist_ok=True)
        ours_root, theirs_root = os.path.join(work, "ours"), os.path.join(work, "theirs")
        os.makedirs(ours_root)
        fresh_ours = timed(patchctl(id_a, ours_root, "fresh"), env)
        fresh_theirs = timed(casync("a.caidx", theirs_root))
        check_same(tree_a, ours_root, "patchctl's fresh install")
        check_same(tree_a, theirs_root, "casync's fresh extract")

        theirs_copy = os.path.join(work, "theirs-b")
        copy_tree(theirs_root, theirs_copy)
        mark = len(cdn.requests())
        incr_ours = timed(patchctl(id_b, ours_root, "incremental"), env)
        bytes_ours = fetched_bytes(cdn, "/bundles/", mark, "incremental")
        mark = len(cdn.requests())
        incr_theirs = timed(casync("b.caidx", theirs_copy))
        bytes_theirs = fetched_bytes(cdn, "/store/", mark)
        check_same(tree_b, ours_root, "patchctl's update")
        check_same(tree_b, theirs_copy, "casync's extract into a copy")
    finally:
        cdn.stop()

    # Ceilings: the bundles' zstd data decompressed into one file, and dd.
    frames = os.path.join(work, "frames.zst")
    with open(frames, "wb") as out:
        for bundle in layout_a["bundles"]:
            length = sum(c["compressed_size"] for c in bundle["chunks"])
            with open(os.path.join(www, "bundles", bundle["id"] + ".bundle"), "rb") as f:
                out.write(f.read(length))
    zstd_seconds, _ = timed(["zstd", "-d", "-q", "-f", frames, "-o", os.path.join(work, "frames.out")])
    dd_seconds, _ = timed(["dd", "if=/dev/zero", "of=" + os.path.join(work, "dd.out"), "bs=1M",
                           "count=%d" % (install_size // MiB), "status=none"])

    mib = install_size / MiB
    print("install: %.0f MiB in %d files; release A %d compressed bytes" % (mib, len(paths),
                                                                         layout_a["compressed_total"]))
    print("fresh:        patchctl %6.2f s (%7.1f MiB/s, peak %6.1f MiB)  casync %6.2f s (peak %6.1f MiB)"
          % (fresh_ours[0], mib / fresh_ours[0], fresh_ours[1] / 1024, fresh_theirs[0], fresh_theirs[1] / 1024))
    print("incremental:  patchctl %6.2f s (%d bytes, peak %6.1f MiB)  casync %6.2f s (%d bytes, peak %6.1f MiB)"
          % (incr_ours[0], bytes_ours, incr_ours[1] / 1024, incr_theirs[0], bytes_theirs, incr_theirs[1] / 1024))
    print("ceilings:     zstd -d %6.2f s (%7.1f MiB/s)  dd %6.2f s (%7.1f MiB/s)"
          % (zstd_seconds, mib / zstd_seconds, dd_seconds, mib / dd_seconds))
    slower = max(zstd_seconds, dd_seconds)
    ratios = [("fresh: casync time / ours", fresh_theirs[0] / fresh_ours[0], ">= 1.5"),
              ("incremental: our bytes / casync's", bytes_ours / max(1, bytes_theirs), "<= 1.1"),
              ("incremental: our time / casync's", incr_ours[0] / incr_theirs[0], "<= 1.0"),
              ("fresh: our throughput / the slower ceiling's", slower / fresh_ours[0], ">= 0.5")]
    for name, value, goal in ratios:
        print("ratio %-45s %6.2f  (goal %s)" % (name, value, goal))


def check_same(tree, root, what):
    diff = subprocess.run(["diff", "-r", "--no-dereference", tree, root], capture_output=True, text=True)
    if diff.returncode != 0:
        sys.exit("%s differs from its tree:\n%s" % (what, diff.stdout[:2000]))


if __name__ == "__main__":
    main()
