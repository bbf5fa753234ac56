#!/usr/bin/python3
"""kups-patch and a power cut.

  kups_power_cut.py cut --kups-patch PATH [--work DIR] [--keep]
  kups_power_cut.py order --kups-patch PATH [--work DIR] [--keep]

Both serve two legacy releases of project "app" with nginx_cdn.py (rate
limited, so a run spans several cuts): 1.0.0.1 holds deploy files, a managed
file and archived entries (stored and zlib); 1.0.0.2 changes the executable
and one archived entry, adds an archived entry and keeps the rest.

cut: the KUPS root lies on an ext4 image on a loop device (power_cut.Disk).
Each row runs kups-patch while the image is copied without a sync every 0.2 s
and 2 s past its exit. Each copy is mounted (its journal replays) and
checked: is the release's S_OK there, and which of its files are wrong (an
S_OK over a wrong file fails). kups-patch then runs again on the copy: it
must exit 0 and leave every file of the release as the release has it, with
S_OK. Rows: an install of
1.0.0.1, an update from 1.0.0.1 to 1.0.0.2. Prints one line per cut and
exits 77 with the reason where no image can be made (not root, no loop
device, no mkfs.ext4 or mkfs.xfs).

order: kups-patch installs 1.0.0.1 and updates to 1.0.0.2 under strace.
Every file below the KUPS root that the run wrote and kept is synced (an
fsync of it after its last write, or a syncfs) before an S_OK is created;
S_OK is then synced, and its folder after it; an archive's data and index
file are synced before they are renamed to the archive's names.

Exit status 0 when every check passes; the failures are listed otherwise.
"""
import argparse
import contextlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "KUPS", "tests"))
import kupsbuild  # noqa: E402
from patch_runs import MiB, PYTHON, Cdn, log, random_data, write_file  # noqa: E402
from power_cut import calls_of, fd_path, joined, string_arg  # noqa: E402

SKIPPED = 77
PROJECT = "app"
BASE = "/remote"
# Release-manifest flags.
MANAGED, ARCHIVED, COMPRESSED, IN_ARCHIVE_ZLIB = 0x1, 0x2, 0x4, 0x10
RUN_SECONDS = 120  # bound of one kups-patch run


# path -> (flags, size, seed, version it last changed in), per release.
RELEASES = {
    "1.0.0.1": {
        "bin/game.exe": (0, 3 * MiB // 2, 1, "1.0.0.1"),
        "data/readme.txt": (0, 4000, 2, "1.0.0.1"),
        "config/settings.bin": (MANAGED, 200000, 3, "1.0.0.1"),
        "levels/one.pak": (ARCHIVED, 2 * MiB, 4, "1.0.0.1"),
        "levels/two.pak": (ARCHIVED | COMPRESSED | IN_ARCHIVE_ZLIB, MiB, 5, "1.0.0.1"),
        "levels/small.txt": (ARCHIVED, 3000, 6, "1.0.0.1"),
    },
    "1.0.0.2": {
        "bin/game.exe": (0, 3 * MiB // 2, 11, "1.0.0.2"),
        "data/readme.txt": (0, 4000, 2, "1.0.0.1"),
        "config/settings.bin": (MANAGED, 200000, 3, "1.0.0.1"),
        "levels/one.pak": (ARCHIVED, 2 * MiB, 14, "1.0.0.2"),
        "levels/two.pak": (ARCHIVED | COMPRESSED | IN_ARCHIVE_ZLIB, MiB, 5, "1.0.0.1"),
        "levels/small.txt": (ARCHIVED, 3000, 6, "1.0.0.1"),
        "levels/three.pak": (ARCHIVED, MiB, 17, "1.0.0.2"),
    },
}


# release -> path -> the bytes the release has there (from build_server).
EXPECTED = {}


def build_server(work):
    """The served tree; returns the expected bytes of each release's files."""
    files = os.path.join(work, "src")
    os.makedirs(files, exist_ok=True)
    spec = {"base": BASE, "project": PROJECT, "listings": {"EUW": sorted(RELEASES)},
            "releases": {}}
    expected = {}
    for release, rows in RELEASES.items():
        listed, bodies = [], {}
        for path, (flags, size, seed, version) in sorted(rows.items()):
            source = os.path.join(files, "%d.bin" % seed)
            if not os.path.exists(source):
                write_file(files, "%d.bin" % seed, random_data(seed, size))
            listed.append({"path": path, "file": source, "flags": flags, "version": version})
            bodies[path] = open(source, "rb").read()
        spec["releases"][release] = {"files": listed}
        expected[release] = bodies
    path = os.path.join(work, "server.json")
    with open(path, "w") as f:
        json.dump(spec, f)
    subprocess.run([PYTHON, os.path.join(ROOT, "KUPS", "tests", "kupsbuild.py"), "server",
                    os.path.join(work, "www"), path], check=True, timeout=60)
    return expected


@contextlib.contextmanager
def serving(work):
    """nginx_cdn.py over WORK/www, rate limited so a run spans several cuts."""
    cdn = Cdn(os.path.join(work, "cdn"), os.path.join(work, "www"), limit_rate="1m")
    try:
        yield cdn
    finally:
        cdn.stop()


def kups_argv(binary, root, port, version, install=False):
    argv = [binary, "--root", str(root), "--host", "127.0.0.1:%d" % port, "--path", BASE,
            "--id", PROJECT, "--region", "EUW", "--version", version]
    return argv + ["--install"] if install else argv


def run(argv, log_path, env=None):
    with open(log_path, "ab") as err:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=err, timeout=RUN_SECONDS,
                              env=env)
    return done.returncode, done.stdout.decode(errors="replace")


def archived_bytes(folder, name):
    """The stored bytes of `name` in the archive folder's pairs; None when no
    sound pair holds it."""
    if not os.path.isdir(folder):
        return None
    for index_name in sorted(os.listdir(folder)):
        if not index_name.lower().endswith(".kaf"):
            continue
        index_path = os.path.join(folder, index_name)
        try:
            index = open(index_path, "rb").read()
            data = open(index_path + ".dat", "rb").read()
            kupsbuild.check_kaf(index, data)
            found = kupsbuild.read_kaf(index).get(kupsbuild.fold(name.encode()))
        except (AssertionError, struct.error, OSError):
            continue
        if found is not None:
            return data[found[0]:found[0] + found[1]]
    return None


def wrong_files(kups, release):
    """The release's files that are missing or not its bytes."""
    project = os.path.join(kups, "projects", PROJECT)
    wrong = []
    for path, (flags, _, _, version) in sorted(RELEASES[release].items()):
        want = EXPECTED[release][path]
        if flags & ARCHIVED:
            stored = archived_bytes(os.path.join(project, "filearchives", version), path)
            try:
                have = zlib.decompress(stored) if stored and flags & IN_ARCHIVE_ZLIB else stored
            except zlib.error:
                have = None
        else:
            local = (os.path.join(project, "managedfiles", version, path) if flags & MANAGED
                     else os.path.join(project, "releases", release, "deploy", path))
            have = open(local, "rb").read() if os.path.isfile(local) else None
        if have != want:
            wrong.append("%s (%s)" % (path, "missing" if have is None else "%d bytes" % len(have)))
    return wrong


def has_ok(kups, release):
    return os.path.isfile(os.path.join(kups, "projects", PROJECT, "releases", release, "S_OK"))


# ---------------------------------------------------------------- cut

def cut_rows(args, work, failures):
    import power_cut
    reason = power_cut.unavailable()
    if reason is not None:
        log("SKIPPED: the power-cut rows need an ext4 image on a loop device: %s" % reason)
        return SKIPPED
    with serving(work) as cdn:
        for name, before, release in (("install 1.0.0.1", None, "1.0.0.1"),
                                      ("update 1.0.0.1 to 1.0.0.2", "1.0.0.1", "1.0.0.2")):
            with power_cut.Disk(size_mib=96, commit_seconds=1) as disk:
                kups = disk.root / "game" / "KUPS"
                kups.mkdir(parents=True)
                run_log = os.path.join(work, "kups.log")
                if before is not None:
                    code, out = run(kups_argv(args.kups_patch, kups, cdn.port, before, True),
                                    run_log)
                    if code != 0:
                        failures.append("%s: the install of %s exited %d: %s"
                                        % (name, before, code, out.strip()))
                        continue
                argv = kups_argv(args.kups_patch, kups, cdn.port, release, before is None)
                with open(run_log, "ab") as err:
                    err.write(("== %s under cuts\n" % name).encode())
                    err.flush()
                    code, cuts = disk.run_with_cuts(argv, every=0.2, after=(2.0,),
                                                    timeout=RUN_SECONDS, stdout=err, stderr=err)
                if code != 0:
                    failures.append("%s: the run under cuts exited %d" % (name, code))
                log("%s: exit %d, %d cuts" % (name, code, len(cuts)))
                for number, cut in enumerate(cuts):
                    check_cut(args, disk, cut, "%s, cut %d" % (name, number), release, cdn.port,
                              run_log, failures)
    return 0


def check_cut(args, disk, cut, label, release, port, run_log, failures):
    with disk.mount_cut(cut) as root:
        kups = os.path.join(str(root), "game", "KUPS")
        ok = has_ok(kups, release)
        wrong = wrong_files(kups, release)
        os.makedirs(kups, exist_ok=True)  # a cut before its folder's first commit
        code, out = run(kups_argv(args.kups_patch, kups, port, release), run_log)
        after = wrong_files(kups, release)
        ok_after = has_ok(kups, release)
    log("%s: S_OK %s, %d wrong%s; next run exit %d, S_OK %s, %d wrong%s"
        % (label, "yes" if ok else "no", len(wrong), (": " + ", ".join(wrong)) if wrong else "",
           code, "yes" if ok_after else "no", len(after),
           (": " + ", ".join(after)) if after else ""))
    if ok and wrong:
        failures.append("%s: S_OK names the release whole over wrong files: %s" % (label, wrong))
    if code != 0 or after or not ok_after:
        failures.append("%s: the next run exited %d, S_OK %s, wrong: %s %s"
                        % (label, code, ok_after, after, out.strip()))
    disk.drop(cut)


# ---------------------------------------------------------------- order

STRACE_CALLS = ("openat,open,creat,write,writev,pwrite64,pwritev,pwritev2,copy_file_range,"
                "sendfile,fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat,"
                "ftruncate")
def check_order(calls, kups, label, failures):
    """Applies the rules of the order check to one traced run."""
    kups = os.path.normpath(kups)
    below = lambda path: path is not None and (path + "/").startswith(kups + "/")
    dirty = {}          # path -> end of its last write not yet synced
    synced_after = {}   # path -> start of the last fsync of it
    markers = []        # (path, start) of S_OK creations
    problems = []
    for start, end, name, args, result, path in calls:
        if result < 0:
            continue
        if name in ("write", "writev", "pwrite64", "pwritev", "pwritev2", "ftruncate"):
            target = fd_path(args[0])
            if below(target) and (name == "ftruncate" or result > 0):
                dirty[target] = end
        elif name in ("copy_file_range", "sendfile"):
            target = fd_path(args[2] if name == "copy_file_range" else args[0])
            if below(target) and result > 0:
                dirty[target] = end
        elif name in ("fsync", "fdatasync"):
            target = fd_path(args[0])
            synced_after[target] = start
            if target in dirty and dirty[target] < start:
                del dirty[target]
        elif name == "syncfs":
            for target in [t for t, at in dirty.items() if at < start]:
                del dirty[target]
        elif name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                source = joined(None, string_arg(args[0]))
                target = joined(None, string_arg(args[1]))
            else:
                source = joined(fd_path(args[0]), string_arg(args[1]))
                target = joined(fd_path(args[2]), string_arg(args[3]))
            if below(target) and re.search(r"\.kaf(\.dat)?$", target, re.I) and source in dirty:
                problems.append("%s renamed to %s before it was synced" % (source, target))
            dirty.pop(target, None)
            if source in dirty:
                dirty[target] = dirty.pop(source)
        elif name in ("unlink", "unlinkat"):
            gone = (joined(None, string_arg(args[0])) if name == "unlink"
                    else joined(fd_path(args[0]), string_arg(args[1])))
            dirty.pop(gone, None)
        elif name in ("openat", "open", "creat"):
            created = path if path else None
            flags = args[2] if name == "openat" else (args[1] if name == "open" else "O_CREAT")
            if created and created.endswith("/S_OK") and "O_CREAT" in flags and below(created):
                unsynced = sorted(t for t in dirty if t != created)
                if unsynced:
                    problems.append("%s created with %d written files not synced: %s"
                                    % (created, len(unsynced), ", ".join(unsynced[:8])))
                markers.append((created, start))
    for marker, created in markers:
        ok_sync = synced_after.get(marker, -1)
        folder_sync = synced_after.get(os.path.dirname(marker), -1)
        if ok_sync <= created:
            problems.append("%s was not synced" % marker)
        elif folder_sync <= ok_sync:
            problems.append("the folder of %s was not synced after it" % marker)
    if not markers:
        problems.append("no S_OK was created")
    log("%s: %d calls, %d S_OK, %s" % (label, len(calls), len(markers),
                                         "%d out of order" % len(problems) if problems
                                         else "in order"))
    failures.extend("%s: %s" % (label, p) for p in problems)


def order_rows(args, work, failures):
    if shutil.which("strace") is None:
        failures.append("strace is not installed")
        return 0
    kups = os.path.join(work, "game", "KUPS")
    os.makedirs(kups)
    with serving(work) as cdn:
        for label, version, install in (("install 1.0.0.1", "1.0.0.1", True),
                                        ("update 1.0.0.1 to 1.0.0.2", "1.0.0.2", False)):
            trace = os.path.join(work, "trace-%s.txt" % version)
            argv = ["strace", "-f", "-y", "-qq", "-o", trace, "-e", "trace=" + STRACE_CALLS]
            # LeakSanitizer cannot run under ptrace; the last setting of an
            # option holds.
            env = dict(os.environ,
                       ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
            run_log = os.path.join(work, "kups.log")
            code, out = run(argv + kups_argv(args.kups_patch, kups, cdn.port, version, install),
                            run_log, env)
            if code != 0:
                with open(run_log, errors="replace") as text:
                    tail = "".join(text.readlines()[-20:])
                failures.append("%s: exit %d under strace: %s\n%s" % (label, code, out.strip(), tail))
                continue
            check_order(calls_of(trace), kups, label, failures)
            wrong = wrong_files(kups, version)
            if wrong:
                failures.append("%s: wrong files %s" % (label, wrong))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("cut", "order"))
    parser.add_argument("--kups-patch", required=True)
    parser.add_argument("--work")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.kups_patch = os.path.abspath(args.kups_patch)
    work = args.work or tempfile.mkdtemp(prefix="kups-power-cut-")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)  # nginx's workers read the served tree below it
    failures = []
    try:
        EXPECTED.update(build_server(work))
        status = (cut_rows if args.mode == "cut" else order_rows)(args, work, failures)
    finally:
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        log("FAILED:\n  " + "\n  ".join(failures))
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
