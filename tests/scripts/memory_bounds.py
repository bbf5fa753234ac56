#!/usr/bin/python3
"""Peak memory of patchctl: a fresh update and a seed run of releases of
random data in 1 MiB fixed chunks, measured with `/usr/bin/time -f %M`
against an nginx without a rate limit. The patcher's buffers are fixed, so
a release four times larger may not cost more than a little.

  memory_bounds.py --patchctl PATH [--sizes 256,1024] [--slack MIB]
                   [--ceiling MIB] [--work DIR]

--sizes: the releases in MiB (the first is the base). An update holds
fixed buffers: its download window (128 MiB of chunks asked for and not
yet taken), the chunks the slice being written has taken and not yet
written (up to a slice, 64 MiB) and 16 MiB in flight. How much of them it
fills depends on how far the downloads run ahead of the disk, which the
machine's load decides (on a busy disk a run fills them, on a quiet one it
may not, and a short run may end first), so two updates are not compared
with each other: each update's peak may exceed the peak of a verify of the
same release (a run that holds no chunk) by at most those buffers and
--slack MiB (48), whatever the release's size. Every larger release's seed
may exceed the base's seed by at most --slack MiB.
--ceiling: every run's peak must also stay under it (0: no ceiling). Under
AddressSanitizer the runs get quarantine_size_mb=0, so freed blocks are not
held back. Each tree is deleted once measured. Prints one line per run.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from patch_runs import MiB, Cdn, Failed, build_release, log, make_keys, random_data, write_file  # noqa

FILE_SIZE = 128 * MiB
# An update's fixed buffers in MiB: the executor's download window, a
# slice's taken chunks and the chunk downloader's bytes in flight.
UPDATE_BUFFERS = 128 + 64 + 16
SETS = [{"id": 0, "version": 2, "min": 256 * 1024, "avg": 512 * 1024, "max": MiB}]


def peak_of(argv, env, work, what):
    """Runs argv under /usr/bin/time: (peak resident size in KiB, CPU seconds)."""
    peak = os.path.join(work, "peak")
    output = os.path.join(work, "output")
    with open(output, "wb") as out:
        status = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", peak] + argv, stdout=out,
                                stderr=subprocess.STDOUT, env=env, timeout=600).returncode
    if status != 0:
        with open(output, "rb") as f:
            tail = f.read()[-3000:].decode(errors="replace")
        raise Failed("%s ended with %d:\n%s" % (what, status, tail))
    with open(peak) as f:
        kib, user, system = f.read().split()[-3:]
    return int(kib), float(user) + float(system)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--patchctl", required=True)
    parser.add_argument("--sizes", default="256,1024")
    parser.add_argument("--slack", type=int, default=48)
    parser.add_argument("--ceiling", type=int, default=0)
    parser.add_argument("--work")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    work = args.work or tempfile.mkdtemp(prefix="kest-memory-")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    private, public = make_keys(work)
    env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"))
    env["ASAN_OPTIONS"] = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0") if o)
    os.makedirs(env["TMPDIR"], exist_ok=True)
    cdn = Cdn(os.path.join(work, "cdn"), www)
    peaks = {}  # (command, size) -> KiB
    failures = []
    try:
        for size in sizes:
            tree = os.path.join(work, "tree")
            entries = []
            for index in range(0, size * MiB, FILE_SIZE):
                path = "data/part%02d.bin" % (index // FILE_SIZE)
                write_file(tree, path, random_data(index // FILE_SIZE + size, min(FILE_SIZE, size * MiB - index)))
                entries.append({"path": path, "type": 4})
            release_id, _ = build_release(tree, {"chunking_parameter_sets": SETS, "files": entries}, www,
                                          private, work, "r%d" % size, 64)
            shutil.rmtree(tree)
            common = ["--manifest-url", cdn.url("/releases/%s.manifest" % release_id),
                      "--manifest", os.path.join(work, "local-%d.manifest" % size), "--key", public,
                      "--retries", "2"]
            install = ["--root", os.path.join(work, "root"), "--db", os.path.join(work, "update-%d.db" % size)]
            runs = [("update", common + install, []),
                    ("verify", common + install, [os.path.join(work, "root")]),
                    ("seed", common + ["--db", os.path.join(work, "none.db"), "--out", os.path.join(work, "seed")],
                     [os.path.join(work, "seed")])]
            for command, options, trees in runs:
                try:
                    kib, cpu = peak_of([args.patchctl, command] + options, env, work,
                                       "%s of %d MiB" % (command, size))
                    peaks[(command, size)] = kib
                    print("%-6s %5d MiB release: peak %7.1f MiB, %5.1f CPU s" % (command, size, kib / 1024, cpu),
                          flush=True)
                except Failed as failure:
                    log("FAIL %s" % failure)
                    failures.append("%s %d" % (command, size))
                for path in trees:
                    shutil.rmtree(path, ignore_errors=True)
            for name in os.listdir(www):
                shutil.rmtree(os.path.join(www, name))
    finally:
        cdn.stop()
    base = sizes[0]
    for (command, size), kib in sorted(peaks.items()):
        if command == "update" and ("verify", size) in peaks:
            bound = peaks[("verify", size)] + (UPDATE_BUFFERS + args.slack) * 1024
            if kib > bound:
                failures.append("update %d MiB: %.1f MiB over its verify's %.1f MiB + %d MiB of buffers + %d MiB" % (
                    size, kib / 1024, peaks[("verify", size)] / 1024, UPDATE_BUFFERS, args.slack))
        if command == "seed" and size != base and (command, base) in peaks and \
                kib > peaks[(command, base)] + args.slack * 1024:
            failures.append("%s %d MiB: %.1f MiB over %.1f MiB + %d MiB" % (
                command, size, kib / 1024, peaks[(command, base)] / 1024, args.slack))
        if args.ceiling and kib > args.ceiling * 1024:
            failures.append("%s %d MiB: %.1f MiB over the ceiling %d MiB" % (command, size, kib / 1024, args.ceiling))
    if failures:
        log("failed: " + "; ".join(failures))
        log("work folder kept: " + work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
