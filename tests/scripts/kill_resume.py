#!/usr/bin/python3
"""Kill and resume: patchctl update and seed runs killed with SIGKILL at
named log lines and at fixed-seed random instants, then run again to the
end, against one nginx whose access log records each request's Range with
the run number (the X-Kest-Run header).

  kill_resume.py --patchctl PATH [--full] [--work DIR] [--keep] [--at SECONDS ...]

Release A (64 MiB; 256 MiB with --full) holds content-defined (16/64/256
KiB) and fixed 1 MiB files of random, text and zero data, one of them over
half the release, links, executables; the root also holds ignored user
entries. Release B changes A in place, inserts, renames, shrinks and
removes. Release C moves two of A's files to other folders (one folder is
left empty) and adds a new one written before the moved ones. After each
scenario's last, unkilled run: the root equals the
release's tree (contents, modes, link targets), the ignored entries kept
their bytes and times, `patchctl verify` finds nothing, the database passes
its integrity check and has no journal, $TMPDIR is empty, and no chunk of a
slice (or seed bundle) written before a kill was fetched again.

Each update scenario logs the bundle bytes the server sent to its runs, and
the end of the run their sum against the minimum (the unkilled reference
run's bytes, once per scenario). An update killed once its downloads ended,
while it writes, leaves what it fetched on disk: its resume fetches again
at most RESUME_SHARE of the update's bytes of the chunks it had. An update
to C killed while it downloads, before the moved files are written, keeps
their content where its resume reads it: no run fetches a chunk of theirs,
and from a seed (`patchctl seed`, then `update --seed`) the killed runs and
the resume need no server at all. Release E inserts 1.5 MiB near the start
of D's one file, longer than a slice (64 MiB): its first slice overwrites
the old bytes its second reads; from a seed, an update killed once that
first slice is written, and its resume, need no server either; so do
those of release F, which cuts 5,000 bytes out of that file at 4 MiB,
killed once its one slice (which reads its own range) is written, before
the file is cut to its size, and again in the resume. With --at,
only installs of A killed at those instants run (after the reference), for
that figure alone.

Exit status 0 when every scenario passes; the failures are listed otherwise.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from patch_runs import (KINDS, MiB, KiB, PYTHON, HERE, RUN_HEADER, Cdn, Failed, RangeMap, Run, build_release,  # noqa
                        check, copy_tree, description_of, empty_folder, end_of_runs, event_of, fetched_by_run,
                        file_chunks, log, make_keys, message_of, write_file, write_link)

SETS = [{"id": 0, "version": 2, "min": 16 * KiB, "avg": 64 * KiB, "max": 256 * KiB},
        {"id": 1, "version": 2, "min": 256 * KiB, "avg": 512 * KiB, "max": MiB}]
MAX_CHUNK = {0: 256 * KiB, 1: MiB}
IGNORED = ["logs", "user.cfg"]
RUN_TIMEOUT = 240
# The line of each chunk downloaded, and the share of an update's bundle
# bytes that the resume of a run killed after its last one, while it
# writes, may fetch again of what that run had fetched.
DOWNLOADED = "Download for "
RESUME_SHARE = 0.01

# Release A at scale 1 (64 MiB): path, type (0 content-defined, 4 fixed
# 1 MiB), kind of data, size in KiB, executable.
FILES_A = [
    ("data/big.pak", 4, "random", 36 * 1024, False),
    ("data/textures.bin", 0, "random", 8 * 1024, False),
    ("docs/readme.txt", 0, "text", 6 * 1024, False),
    ("data/strings.txt", 4, "text", 4 * 1024, False),
    ("data/zeros.bin", 4, "zeros", 3 * 1024, False),
    ("data/zeros0.bin", 0, "zeros", 1024, False),
    ("bin/game", 0, "random", 3 * 1024, True),
    ("bin/tool", 0, "random", 512, True),
    ("lib/libfoo.so", 0, "random", 2 * 1024, False),
    ("config/settings.ini", 0, "text", 256, False),
    ("config/version.txt", 0, "text", 1, False),
]
LINKS = [("bin/launcher", "game"), ("lib/libfoo.so.1", "libfoo.so")]


def make_release_a(tree, scale):
    entries = []
    for index, (path, ftype, kind, kib, executable) in enumerate(FILES_A):
        size = kib * KiB * (scale if kib > 1 else 1)
        write_file(tree, path, KINDS[kind](1000 + index, size), executable)
        entries.append({"path": path, "type": ftype, "chunking": 0 if ftype == 0 else 1, "executable": executable})
    for path, target in LINKS:
        write_link(tree, path, target)
        entries.append({"path": path, "symlink": target})
    return entries


def make_release_b(tree_a, tree_b, entries_a):
    """B from A: in-place changes (types 0 and 4), an insertion, a rename, a
    shrunk file of each type and a removed one. Returns (entries, shrunk:
    path -> new size)."""
    copy_tree(tree_a, tree_b)

    def patch(path, edit):
        full = os.path.join(tree_b, path)
        data = bytearray(open(full, "rb").read())
        data = edit(data)
        mode = os.stat(full).st_mode
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, stat.S_IMODE(mode))
        return len(data)

    def overwrite(at, data, seed, size):
        data[at:at + size] = random.Random(seed).randbytes(size)
        return data

    patch("data/big.pak", lambda d: overwrite(len(d) // 2, d, 1, 2 * MiB))
    patch("docs/readme.txt", lambda d: overwrite(len(d) // 3, d, 2, 96 * KiB))
    patch("bin/game", lambda d: overwrite(len(d) // 4, d, 3, 40 * KiB))
    patch("data/textures.bin", lambda d: d[:len(d) // 3] + random.Random(4).randbytes(300 * KiB) + d[len(d) // 3:])
    shrunk = {"data/strings.txt": patch("data/strings.txt", lambda d: d[:len(d) * 3 // 5]),
              "lib/libfoo.so": patch("lib/libfoo.so", lambda d: d[:len(d) // 2 + 12345])}
    os.makedirs(os.path.join(tree_b, "bin/tools"))
    os.rename(os.path.join(tree_b, "bin/tool"), os.path.join(tree_b, "bin/tools/tool"))
    os.remove(os.path.join(tree_b, "data/zeros0.bin"))
    entries = []
    for entry in entries_a:
        if entry["path"] == "data/zeros0.bin":
            continue
        if entry["path"] == "bin/tool":
            entry = dict(entry, path="bin/tools/tool")
        entries.append(entry)
    return entries, shrunk


# Release C: A's files moved to another folder ("docs" is left empty), and a
# new file of this many KiB (times the scale) written before them.
MOVED_C = [("data/textures.bin", "assets/textures.bin"), ("docs/readme.txt", "manual/readme.txt")]
NEW_C = ("data/new.bin", 8 * 1024)


def make_release_c(tree_a, tree_c, entries_a, scale):
    """C from A: the MOVED_C files renamed across folders, after a new file.
    Returns the entries."""
    copy_tree(tree_a, tree_c)
    moved = dict(MOVED_C)
    for old, new in MOVED_C:
        os.makedirs(os.path.dirname(os.path.join(tree_c, new)), exist_ok=True)
        os.rename(os.path.join(tree_c, old), os.path.join(tree_c, new))
    os.rmdir(os.path.join(tree_c, "docs"))
    path, kib = NEW_C
    write_file(tree_c, path, KINDS["random"](77, kib * KiB * scale))
    entries = [e for e in entries_a if e["path"] not in moved]
    entries.append({"path": path, "type": 0, "chunking": 0, "executable": False})
    entries += [dict(e, path=moved[e["path"]]) for e in entries_a if e["path"] in moved]
    return entries


# Release D: one file of random data longer than a slice; release E inserts
# INSERTED bytes at INSERTED_AT into it, release F cuts CUT bytes at CUT_AT
# out of it.
FILE_D = ("data/archive.pak", 66 * MiB)
INSERTED_AT, INSERTED = MiB, 3 * MiB // 2
CUT_AT, CUT = 4 * MiB, 5000


def make_releases_d_e_f(tree_d, tree_e, tree_f):
    """D, E and F (see FILE_D); returns their entries, which are the same."""
    path, size = FILE_D
    data = KINDS["random"](300, size)
    write_file(tree_d, path, data)
    write_file(tree_e, path, data[:INSERTED_AT] + KINDS["random"](301, INSERTED) + data[INSERTED_AT:])
    write_file(tree_f, path, data[:CUT_AT] + data[CUT_AT + CUT:])
    return [{"path": path, "type": 0, "chunking": 0, "executable": False}]


def dead_port():
    """A loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def snapshot(root, names):
    """Bytes, times and modes of the entries under the named root entries."""
    out = {}
    for name in names:
        top = os.path.join(root, name)
        paths = [top]
        if os.path.isdir(top):
            for folder, dirs, files in os.walk(top):
                paths += [os.path.join(folder, n) for n in dirs + files]
        for path in paths:
            st = os.lstat(path)
            digest = hashlib.sha256(open(path, "rb").read()).hexdigest() if stat.S_ISREG(st.st_mode) else ""
            out[os.path.relpath(path, root)] = (digest, st.st_mtime_ns, st.st_mode)
    return out


def add_ignored(root):
    os.makedirs(os.path.join(root, "logs"), exist_ok=True)
    with open(os.path.join(root, "logs", "client.log"), "w") as f:
        f.write("user log\n")
    with open(os.path.join(root, "user.cfg"), "w") as f:
        f.write("volume=7\n")
    stamp = 1_600_000_000_000_000_000
    for path in ("logs/client.log", "user.cfg", "logs"):
        os.utime(os.path.join(root, path), ns=(stamp, stamp))


class Kill:
    """Where a run dies: on the first line the predicate accepts, or
    `seconds` after its start."""

    def __init__(self, label, predicate=None, seconds=None):
        self.label, self.predicate, self.seconds = label, predicate, seconds


def nth_event(name, n):
    seen = [0]

    def predicate(line):
        if event_of(line) == name:
            seen[0] += 1
            return seen[0] == n
        return False
    return predicate


def after_downloads(chunks, name, n):
    """The n-th event `name` once `chunks` chunks were downloaded."""
    downloaded, seen = [0], [0]

    def predicate(line):
        if message_of(line).startswith(DOWNLOADED):
            downloaded[0] += 1
        elif downloaded[0] >= chunks and event_of(line) == name:
            seen[0] += 1
            return seen[0] == n
        return False
    return predicate


def reads_or_plan(prefix, n, paths):
    """Once a line starting with `prefix` was logged: the line that makes n
    chunk reads (counted from the start), or the start of the plan of a file
    in `paths`, whichever comes first. A resume has fewer reads left the
    further its killed run went, so it may never make n; the plans of
    `paths` always start after the reads of the files before them, before
    anything of theirs is written."""
    seen, reads = [False], [0]

    def predicate(line):
        if message_of(line).startswith(prefix):
            seen[0] = True
        if event_of(line) == "chunk_download_read":
            reads[0] += 1
        elif event_of(line) == "executor.execute_file_plan" and line["fields"].get("path") in paths:
            return seen[0]
        return seen[0] and reads[0] >= n
    return predicate


def starts(prefix, suffix=""):
    return lambda line: message_of(line).startswith(prefix) and message_of(line).endswith(suffix)


def slices_of(run):
    return [(line["fields"]["path"], int(line["fields"]["startOffset"]), int(line["fields"]["endOffset"]))
            for line in run.lines if event_of(line) == "executor.slice_written"]


class Harness:
    def __init__(self, args):
        self.args = args
        self.patchctl_path = args.patchctl
        self.work = args.work or tempfile.mkdtemp(prefix="kest-killresume-")
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o755)
        self.www = os.path.join(self.work, "www")
        os.makedirs(self.www, exist_ok=True)
        self.number = 0
        self.failures = []
        self.cdn = None
        self.minimum = {}  # release id -> bundle bytes of its reference run
        self.served = []   # (scenario, bundle bytes of its runs, minimum)

    # --- runs ---

    def patchctl(self, command, release_id, state, extra=(), offline=False):
        """With `offline`, the manifest URL names a port nothing listens on."""
        self.number += 1
        path = "/releases/%s.manifest" % release_id
        url = "http://127.0.0.1:%d%s" % (dead_port(), path) if offline else self.cdn.url(path)
        argv = [self.patchctl_path, command,
                "--manifest-url", url,
                "--manifest", os.path.join(state, "local.manifest"),
                "--db", os.path.join(state, "patch.db"),
                "--key", self.public, "--retries", "2", "--verbosity", "2",
                "--header", "%s:%d" % (RUN_HEADER, self.number)] + list(extra)
        if command != "seed":
            argv += ["--root", os.path.join(state, "root")]
        env = dict(os.environ, TMPDIR=os.path.join(state, "tmp"))
        os.makedirs(env["TMPDIR"], exist_ok=True)
        run = Run(argv, env, os.path.join(state, "stderr.%d" % self.number))
        run.number = self.number
        return run

    def update(self, release_id, state, seed=None):
        """With a seed folder, offline: its bundles and the disk are all there is."""
        extra = ["--ignore"] + IGNORED + (["--seed", seed] if seed else [])
        return self.patchctl("update", release_id, state, extra, offline=seed is not None)

    def seed(self, release_id, state):
        return self.patchctl("seed", release_id, state, ["--out", os.path.join(state, "seed")])

    def finish(self, run, what):
        status = run.finish(RUN_TIMEOUT)
        check(status == 0, "%s: run %d ended with %s:\n%s" % (what, run.number, status, run.tail()))
        return run

    def kill(self, run, kill, what):
        if kill.predicate is not None:
            line = run.wait_for(kill.predicate, RUN_TIMEOUT)
            check(line is not None, "%s: run %d never logged %s:\n%s" % (what, run.number, kill.label, run.tail()))
        else:
            run.wait_for(lambda line: False, kill.seconds - (time.monotonic() - run.started))
            if run.eof:
                run.finish(RUN_TIMEOUT)
                log("  %s: run %d ended before %.2f s" % (what, run.number, kill.seconds))
                return False
        status = run.kill()
        if kill.predicate is None and status == 0:
            # It finished between the last look and the signal.
            log("  %s: run %d ended before %.2f s" % (what, run.number, kill.seconds))
            return False
        check(status == -9, "%s: run %d was not killed by SIGKILL at %s (status %s):\n%s"
              % (what, run.number, kill.label, status, run.tail()))
        return True

    # --- checks ---

    def check_install(self, what, tree, state, ignored):
        root = os.path.join(state, "root")
        excludes = sum((["-x", name] for name in IGNORED), [])
        diff = subprocess.run(["diff", "-r", "--no-dereference"] + excludes + [tree, root],
                              capture_output=True, text=True)
        check(diff.returncode == 0, "%s: the root differs from the release:\n%s" % (what, diff.stdout[:2000]))
        for folder, dirs, files in os.walk(tree):
            for name in dirs + files:
                path = os.path.join(folder, name)
                other = os.path.join(root, os.path.relpath(path, tree))
                a, b = os.lstat(path), os.lstat(other)
                check(stat.S_IMODE(a.st_mode) == stat.S_IMODE(b.st_mode) or stat.S_ISLNK(a.st_mode),
                      "%s: mode of %s is %o, not %o" % (what, other, b.st_mode, a.st_mode))
        check(snapshot(root, IGNORED) == ignored, "%s: an ignored entry changed" % what)
        self.check_state(what, state)

    def check_state(self, what, state):
        db = os.path.join(state, "patch.db")
        check(not os.path.exists(db + "-journal"), "%s: %s-journal is left" % (what, db))
        connection = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
        try:
            result = connection.execute("pragma integrity_check").fetchall()
        finally:
            connection.close()
        check(result == [("ok",)], "%s: integrity_check says %s" % (what, result))
        tmp = os.path.join(state, "tmp")
        check(not os.listdir(tmp), "%s: $TMPDIR holds %s" % (what, os.listdir(tmp)))

    def verify(self, what, release_id, state, offline=False):
        run = self.finish(self.patchctl("verify", release_id, state, ["--ignore"] + IGNORED, offline),
                          what + " verify")
        lists = {}
        for line in run.lines:
            for name in ("missingFiles", "inconsistentFiles", "extraFiles", "extraDirectories"):
                if name in line:
                    lists[name] = line[name]
        check(len(lists) == 4 and not any(lists.values()), "%s: verify found %s" % (what, lists))

    def bundle_bytes(self):
        """run number -> bundle bytes the server sent to it."""
        out = {}
        for request in self.cdn.requests():
            if request["uri"].startswith("/bundles/") and request["run"].isdigit():
                out[int(request["run"])] = out.get(int(request["run"]), 0) + request["bytes"]
        return out

    def report_served(self, name, release_id, runs):
        sent = self.bundle_bytes()
        each = [sent.get(r, 0) for r in runs]
        minimum = self.minimum.get(release_id, 0)
        self.served.append((name, sum(each), minimum))
        log("  %s: bundle bytes by run %s, %d in all, %.2fx the minimum %d"
            % (name, each, sum(each), sum(each) / minimum if minimum else 0.0, minimum))

    def refetched(self, layout, killed, final, shrunk):
        """Compressed bytes of the chunks both a killed run and the final one
        fetched; a shrunk file's last chunk aside, which a rechunk finds only
        once the file was cut."""
        fetched = fetched_by_run(self.cdn, self.ranges)
        earlier = set().union(*(fetched.get(number, set()) for number, _ in killed))
        tails = {file_chunks(layout)[path][-1][2] for path in shrunk}
        sizes = {int(c["id"], 16): c["compressed_size"] for b in layout["bundles"] for c in b["chunks"]}
        return sum(sizes.get(c, 0) for c in (earlier & fetched.get(final, set())) - tails)

    def check_refetch(self, what, layout, killed, runs, shrunk):
        """No chunk of a slice written by a killed run lies in a Range of a
        later run of the scenario."""
        fetched = fetched_by_run(self.cdn, self.ranges)
        chunks = file_chunks(layout)
        for number, slices in killed:
            ids = set()
            for path, start, end in slices:
                exempt_from = None
                if path in shrunk and any(p == path and e == shrunk[path] for p, _, e in slices):
                    exempt_from = shrunk[path] - MAX_CHUNK[self.chunking[path]]
                for offset, size, cid in chunks.get(path, []):
                    if offset >= start and offset + size <= end:
                        if exempt_from is None or offset + size <= exempt_from:
                            ids.add(cid)
            later = set()
            for r in runs:
                if r > number:
                    later |= fetched.get(r, set())
            again = ids & later
            check(not again, "%s: %d chunks of slices written by run %d were fetched again (%s...)"
                  % (what, len(again), number, ", ".join("%016X" % c for c in sorted(again)[:4])))

    # --- scenarios ---

    def fresh_state(self, name, template=None):
        state = os.path.join(self.work, "state", name)
        shutil.rmtree(state, ignore_errors=True)
        if template:
            copy_tree(template, state)
        else:
            os.makedirs(os.path.join(state, "root"))
            add_ignored(os.path.join(state, "root"))
        empty_folder(os.path.join(state, "tmp"))
        return state

    def update_scenario(self, name, release, kills, template=None, resume_share=None, kept=None, seeded=False):
        """`kept`: chunk ids no run may fetch. `seeded`: every run is offline,
        reading a seed of the release made for the state first."""
        layout, tree, shrunk = release
        state = self.fresh_state(name, template)
        ignored = snapshot(os.path.join(state, "root"), IGNORED)
        seed = None
        if seeded:
            self.finish(self.seed(layout["release_id"], state), name + " seed")
            seed = os.path.join(state, "seed")
        killed, runs = [], []
        for kill in kills:
            run = self.update(layout["release_id"], state, seed)
            runs.append(run.number)
            if self.kill(run, kill, name):
                killed.append((run.number, slices_of(run)))
        final = self.finish(self.update(layout["release_id"], state, seed), name)
        runs.append(final.number)
        # A run killed after its close leaves nothing to do but the check.
        check(any(m.startswith("Update of ") and m.endswith("completed successfully")
                  or m.startswith("Product install at ") and m.endswith("is up-to-date") for m in final.messages()),
              "%s: the last run did not complete the update:\n%s" % (name, final.tail()))
        self.report_served(name, layout["release_id"], runs)
        if resume_share is not None:
            again = self.refetched(layout, killed, final.number, shrunk)
            minimum = self.minimum.get(layout["release_id"], 0)
            log("  %s: the resume fetched %d bytes of chunks the killed run had, %.3f of the update's %d"
                % (name, again, again / minimum if minimum else 0.0, minimum))
            check(again <= resume_share * minimum, "%s: the resume fetched %d bytes of chunks the killed run had, "
                  "over %.2f of the %d a whole update fetches" % (name, again, resume_share, minimum))
        if kept:
            fetched = fetched_by_run(self.cdn, self.ranges)
            again = kept & set().union(*(fetched.get(r, set()) for r in runs))
            check(not again, "%s: %d chunks of the moved files were fetched (%s...)"
                  % (name, len(again), ", ".join("%016X" % c for c in sorted(again)[:4])))
        if seeded:
            check(not self.bundle_bytes().keys() & set(runs), "%s: an offline run reached the server" % name)
            shutil.rmtree(seed)
        self.check_install(name, tree, state, ignored)
        self.verify(name, layout["release_id"], state, seeded)
        self.check_refetch(name, layout, killed, runs, shrunk)
        shutil.rmtree(state, ignore_errors=True)

    def seed_scenario(self, name, layout, kills):
        state = self.fresh_state(name)
        seed = os.path.join(state, "seed")
        written, runs = [], []
        for kill in kills:
            run = self.seed(layout["release_id"], state)
            runs.append(run.number)
            if self.kill(run, kill, name):
                written.append((run.number, self.seed_bundles(name, seed)))
        rerun = self.finish(self.seed(layout["release_id"], state), name)
        runs.append(rerun.number)
        check(not [n for n in os.listdir(seed) if n.endswith(".partial")], "%s: a .partial file is left" % name)
        held = set().union(*self.seed_bundles(name, seed).values())
        wanted = set(int(c["id"], 16) for b in layout["bundles"] for c in b["chunks"])
        check(held == wanted, "%s: the seed lacks %d chunks" % (name, len(wanted - held)))
        third = self.finish(self.seed(layout["release_id"], state), name)
        check(any(m.startswith("Product seed at ") and m.endswith("is up-to-date") for m in third.messages()),
              "%s: the third run is not up to date:\n%s" % (name, third.tail()))
        fetched = fetched_by_run(self.cdn, self.ranges)
        check(not fetched.get(third.number), "%s: the third run fetched chunks" % name)
        for number, bundles in written:
            ids = set().union(*bundles.values()) if bundles else set()
            later = set().union(*(fetched.get(r, set()) for r in runs if r > number))
            check(not ids & later, "%s: %d chunks of bundles written by run %d were fetched again"
                  % (name, len(ids & later), number))
        if os.path.exists(os.path.join(state, "patch.db")):
            self.check_state(name, state)
        shutil.rmtree(state, ignore_errors=True)

    def seed_bundles(self, what, seed):
        """bundle file -> its chunk ids; every finished bundle passes its footer check."""
        out = {}
        if not os.path.isdir(seed):
            return out
        for name in sorted(os.listdir(seed)):
            if name.endswith(".partial"):
                continue
            read = subprocess.run([PYTHON, os.path.join(HERE, "release_builder.py"), "read-bundle",
                                   os.path.join(seed, name)], capture_output=True, text=True)
            check(read.returncode == 0, "%s: seed bundle %s fails its footer: %s" % (what, name, read.stderr))
            out[name] = set(int(c["id"], 16) for c in json.loads(read.stdout)["chunks"])
        return out

    # --- the whole run ---

    def scenario(self, name, body):
        started = time.monotonic()
        try:
            body()
            log("PASS %s (%.1f s)" % (name, time.monotonic() - started))
        except Failed as failure:
            log("FAIL %s: %s" % (name, failure))
            self.failures.append(name)

    def main(self):
        scale = 4 if self.args.full else 1
        instants = 20 if self.args.full else 8
        self.private, self.public = make_keys(self.work)
        tree_a, tree_b = os.path.join(self.work, "tree-a"), os.path.join(self.work, "tree-b")
        shutil.rmtree(tree_a, ignore_errors=True)
        entries_a = make_release_a(tree_a, scale)
        entries_b, shrunk = make_release_b(tree_a, tree_b, entries_a)
        tree_c = os.path.join(self.work, "tree-c")
        shutil.rmtree(tree_c, ignore_errors=True)
        entries_c = make_release_c(tree_a, tree_c, entries_a, scale)
        tree_d, tree_e, tree_f = (os.path.join(self.work, "tree-" + name) for name in "def")
        for tree in (tree_d, tree_e, tree_f):
            shutil.rmtree(tree, ignore_errors=True)
        entries_d = make_releases_d_e_f(tree_d, tree_e, tree_f)
        self.chunking = {e["path"]: e.get("chunking", 0) for e in entries_a + entries_b + entries_c + entries_d}
        _, layout_a = build_release(tree_a, description_of(entries_a, SETS), self.www, self.private,
                                    self.work, "a", 32)
        _, layout_b = build_release(tree_b, description_of(entries_b, SETS), self.www, self.private,
                                    self.work, "b", 32)
        _, layout_c = build_release(tree_c, description_of(entries_c, SETS), self.www, self.private,
                                    self.work, "c", 32)
        _, layout_d = build_release(tree_d, description_of(entries_d, SETS), self.www, self.private,
                                    self.work, "d", 32)
        _, layout_e = build_release(tree_e, description_of(entries_d, SETS), self.www, self.private,
                                    self.work, "e", 32)
        _, layout_f = build_release(tree_f, description_of(entries_d, SETS), self.www, self.private,
                                    self.work, "f", 32)
        self.ranges = RangeMap(layout_a, layout_b, layout_c, layout_d, layout_e, layout_f)
        # Eight connections share the release's bytes: about 3 s in all.
        rate = max(64 * KiB, layout_a["compressed_total"] // (3 * 8))
        self.cdn = Cdn(os.path.join(self.work, "cdn"), self.www, "%d" % rate, ["/releases/=96k"])
        try:
            self.scenarios(layout_a, layout_b, tree_a, tree_b, shrunk, instants)
            if not self.args.at:
                self.moved_scenarios(layout_c, tree_c)
                self.inserted_scenarios(layout_d, (layout_e, tree_e), (layout_f, tree_f))
        except Failed as failure:
            log("FAIL: %s" % failure)
            self.failures.append("reference")
        finally:
            self.cdn.stop()
        if self.served:
            total = sum(s for _, s, _ in self.served)
            minimum = sum(m for _, _, m in self.served)
            log("bundle bytes of %d update scenarios: %d, %.3fx the minimum %d"
                % (len(self.served), total, total / minimum if minimum else 0.0, minimum))
        return end_of_runs(self.work, self.failures, self.args.keep)

    def reference(self, what, release_id, state_name, template=None, command="update"):
        state = self.fresh_state(state_name, template)
        run = self.update(release_id, state) if command == "update" else self.seed(release_id, state)
        self.finish(run, what)
        if command == "update":
            self.minimum[release_id] = self.bundle_bytes().get(run.number, 0)
        return run, state

    def scenarios(self, layout_a, layout_b, tree_a, tree_b, shrunk, instants):
        release_a, release_b = (layout_a, tree_a, {}), (layout_b, tree_b, shrunk)
        rng = random.Random(72)

        # Fresh installs of A.
        ref, state = self.reference("reference A", layout_a["release_id"], "reference-a")
        slices = len(slices_of(ref))
        log("reference A: %.2f s, %d slices, %d compressed bytes" % (ref.duration, slices,
                                                                       layout_a["compressed_total"]))
        check(slices >= 10, "release A writes only %d slices" % slices)
        # The Ranges of the reference run map back to every chunk of A.
        every = set(int(c["id"], 16) for b in layout_a["bundles"] for c in b["chunks"])
        mapped = fetched_by_run(self.cdn, self.ranges).get(ref.number, set())
        check(mapped == every, "the reference run's Ranges map to %d of A's %d chunks" % (len(mapped), len(every)))
        if self.args.at:
            for seconds in self.args.at:
                self.scenario("A at %.2f s" % seconds, lambda: self.update_scenario(
                    "a-at-%.2f" % seconds, release_a, [Kill("%.2f s" % seconds, seconds=seconds)]))
            return
        template_a = os.path.join(self.work, "installed-a")
        shutil.rmtree(template_a, ignore_errors=True)
        os.rename(state, template_a)
        slice_kill = lambda n: Kill("slice %d" % n, nth_event("executor.slice_written", n))  # noqa: E731
        named = [
            ("manifest", [Kill("Downloading manifest", starts("Downloading manifest for release ID "))]),
            ("database", [Kill("Loading patch database", starts("Loading patch database "))]),
            ("slice-1", [slice_kill(1)]),
            ("slice-10-rechunk", [slice_kill(10), Kill("Rechunk: Found", starts("Rechunk: Found "))]),
            ("slice-last", [slice_kill(slices)]),
            ("close", [Kill("Update completed", starts("Update of ", "completed successfully"))]),
        ]
        for name, kills in named:
            self.scenario("A " + name, lambda: self.update_scenario("a-" + name, release_a, kills))
        for i in range(instants):
            seconds = rng.uniform(0.05, 0.9) * ref.duration
            self.scenario("A at %.2f s" % seconds, lambda: self.update_scenario(
                "a-instant-%d" % i, release_a, [Kill("%.2f s" % seconds, seconds=seconds)]))
        if self.args.full:
            kills = [Kill("%.2f s" % s, seconds=s) for s in (rng.uniform(0.1, 0.6) * ref.duration for _ in range(3))]
            self.scenario("A chain of three", lambda: self.update_scenario("a-chain", release_a, kills))

        # A to B from an installed A.
        ref_b, state = self.reference("reference A to B", layout_b["release_id"], "reference-b", template_a)
        slices_b = len(slices_of(ref_b))
        log("reference A to B: %.2f s, %d slices" % (ref_b.duration, slices_b))
        shutil.rmtree(state, ignore_errors=True)
        named = [
            ("deleting", [Kill("Deleting file", starts("Deleting file "))]),
            ("slice-1", [slice_kill(1)]),
            ("slice-last", [slice_kill(slices_b)]),
        ]
        for name, kills in named:
            self.scenario("A to B " + name,
                          lambda: self.update_scenario("b-" + name, release_b, kills, template_a))
        # Killed while it writes, once every chunk is in: the resume fetches
        # little of the update again.
        chunks_b = sum(1 for line in ref_b.lines if message_of(line).startswith(DOWNLOADED))
        check(chunks_b > 0, "the reference A to B downloaded no chunk")
        self.scenario("A to B downloaded", lambda: self.update_scenario(
            "b-downloaded", release_b,
            [Kill("slice 2 after chunk %d" % chunks_b, after_downloads(chunks_b, "executor.slice_written", 2))],
            template_a, RESUME_SHARE))
        for i in range(5):
            seconds = rng.uniform(0.05, 0.9) * ref_b.duration
            self.scenario("A to B at %.2f s" % seconds, lambda: self.update_scenario(
                "b-instant-%d" % i, release_b, [Kill("%.2f s" % seconds, seconds=seconds)], template_a))

        self.template_a = template_a

        # Seed runs of A.
        ref_s, state = self.reference("reference seed", layout_a["release_id"], "reference-seed", command="seed")
        first = next((l["_at"] for l in ref_s.lines if message_of(l).startswith("Starting seeding to ")), 0.0)
        log("reference seed: %.2f s, writing from %.2f s" % (ref_s.duration, first))
        shutil.rmtree(state, ignore_errors=True)
        self.scenario("seed bundle-1", lambda: self.seed_scenario(
            "seed-bundle-1", layout_a, [Kill("seeder.bundle_written", nth_event("seeder.bundle_written", 1))]))
        for i in range(3):
            seconds = first + rng.uniform(0.05, 0.9) * (ref_s.duration - first)
            self.scenario("seed at %.2f s" % seconds, lambda: self.seed_scenario(
                "seed-instant-%d" % i, layout_a, [Kill("%.2f s" % seconds, seconds=seconds)]))

    def moved_scenarios(self, layout_c, tree_c):
        """A to C, killed while the new file downloads, before the moved
        files are written: online, then offline from a seed, killed twice."""
        release_c = (layout_c, tree_c, {})
        ref, state = self.reference("reference A to C", layout_c["release_id"], "reference-c", self.template_a)
        shutil.rmtree(state, ignore_errors=True)
        chunks = file_chunks(layout_c)
        kept = set(c for _, new in MOVED_C for _, _, c in chunks[new])
        new_chunks = len(chunks[NEW_C[0]])
        log("reference A to C: %.2f s, %d bundle bytes, moved files of %d chunks, new file of %d"
            % (ref.duration, self.minimum[layout_c["release_id"]], len(kept), new_chunks))
        deleting = "Deleting file %s" % MOVED_C[0][0]

        moved = set(new for _, new in MOVED_C)

        def kill(n):
            return Kill("chunk %d read after %s, or a moved file's plan" % (n, deleting),
                        reads_or_plan(deleting, n, moved))
        self.scenario("A to C downloading", lambda: self.update_scenario(
            "c-downloading", release_c, [kill(new_chunks // 3)], self.template_a, kept=kept))
        self.scenario("A to C from a seed", lambda: self.update_scenario(
            "c-seeded", release_c, [kill(new_chunks // 8), kill(new_chunks // 4)], self.template_a,
            kept=kept, seeded=True))

    def inserted_scenarios(self, layout_d, release_e, release_f):
        """From a seed, D to E and D to F, killed once the first slice of the
        file is written, then once more in the resume's first slice."""
        _, state = self.reference("reference D", layout_d["release_id"], "reference-d")
        template_d = os.path.join(self.work, "installed-d")
        shutil.rmtree(template_d, ignore_errors=True)
        os.rename(state, template_d)
        release_e = release_e + ({},)
        def first_slice():
            return Kill("slice 1", nth_event("executor.slice_written", 1))
        self.scenario("D to E from a seed", lambda: self.update_scenario(
            "e-seeded", release_e, [first_slice()], template_d, seeded=True))
        self.scenario("D to E from a seed, killed twice", lambda: self.update_scenario(
            "e-seeded-twice", release_e, [first_slice(), first_slice()], template_d, seeded=True))
        # Killed once F's one slice is written, before the file is cut to
        # its size: old bytes follow the slice's last chunk.
        self.scenario("D to F from a seed, killed once its slice is written", lambda: self.update_scenario(
            "f-seeded", release_f + ({},), [first_slice()], template_d, seeded=True))
        # The resume takes only the last chunk from the chunks the first run
        # kept, and is killed the same way.
        self.scenario("D to F from a seed, killed twice", lambda: self.update_scenario(
            "f-seeded-twice", release_f + ({},), [first_slice(), first_slice()], template_d, seeded=True))
        shutil.rmtree(template_d, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--patchctl", required=True)
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--work")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--at", type=float, action="append", help="only installs of A killed at these seconds")
    sys.exit(Harness(parser.parse_args()).main())


if __name__ == "__main__":
    main()
