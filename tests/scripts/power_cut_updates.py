#!/usr/bin/python3
"""Power cuts during and after chunk updates: `patchctl update` into an
empty root and from release A to B, `patchctl seed` of A, and the host's
self-update, each run on an ext4 image on a loop device
(tests/scripts/power_cut.py) that is cut every --every seconds while the
run goes and again --after seconds past its exit (past a journal commit,
before the kernel writes the data back).

  power_cut_updates.py --patchctl PATH [--host PATH] [--work DIR]
                       [--every S] [--after S ...] [--cuts N] [--only NAME ...] [--keep]

After each cut (at most --cuts of those made while the run went, spread
evenly, and every cut after it), on the cut mounted:
  - the files whose bytes are not the release's are counted ("wrong at the
    cut"), and those that are not what the install held before either
    ("damaged");
  - `patchctl verify` fails, or lists every damaged file and every wrong
    file whose rows in the database name the release's chunks;
  - the next run (`patchctl update`, or the host's self-update) exits 0 and
    leaves every file the release's ("wrong after the next run": 0).
For the seed, cut also at its exit: on every cut each bundle under its
final name is whole (its footer reads and names it, and its chunks are the
release's bytes; a `.partial` may be left), and on the cuts past the run's
exit the bundles hold every chunk of the release.

Where cuts cannot be made (no root, no loop device), that is said and the
order of the system calls of one `patchctl update` is checked instead under
strace: every write to an installed file comes before a sync of the root's
file system (or an fsync of the file), which comes before the patch
database's journal is removed (the record that names the files whole).
That check also runs where cuts can be made.

Exit status 0 when every scenario passes; the failures are listed otherwise.
Figures go to standard error, one line per cut.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import power_cut  # noqa: E402
import release_builder  # noqa: E402
from kill_resume import SETS, make_release_a, make_release_b  # noqa: E402
from patch_runs import (KINDS, KiB, Cdn, Failed, build_release, check, description_of, end_of_runs,  # noqa: E402
                        log, make_keys, write_file)

RUN_TIMEOUT = 300
# The self-update's release: its data files (count, KiB each).
HOST_DATA = (40, 256)
HOST_SETS = [{"id": 0, "version": 2, "min": 64 * KiB, "avg": 128 * KiB, "max": 256 * KiB}]
RESTART_SCRIPT = "#!/bin/sh\nexit 0\n"

# The calls of a traced run that write a file, and the fd written.
WRITE_TARGET = {"write": 0, "pwrite64": 0, "pwritev": 0, "fallocate": 0, "ftruncate": 0, "copy_file_range": 2}


def written_and_synced(calls, root, journal):
    """From power_cut.calls_of: the end of the last change of each file below
    `root`, the (start, end) of each successful sync by path ("" for sync()),
    and the start of the journal's last removal (None when it was not removed)."""
    last_change, synced, removed = {}, {}, None
    for start, end, name, args, result, _ in calls:
        if result < 0:
            continue
        if name in WRITE_TARGET and len(args) > WRITE_TARGET[name]:
            path = power_cut.fd_path(args[WRITE_TARGET[name]])
            if path is not None and path.startswith(root):
                last_change[path] = end
        elif name in ("fsync", "fdatasync", "syncfs") and result == 0 and args:
            path = power_cut.fd_path(args[0])
            if path is not None:
                synced.setdefault(path, []).append((start, end))
        elif name == "sync" and result == 0:
            synced.setdefault("", []).append((start, end))
        elif name in ("unlink", "unlinkat") and result == 0:
            gone = (power_cut.joined(None, power_cut.string_arg(args[0])) if name == "unlink"
                    else power_cut.joined(power_cut.fd_path(args[0]), power_cut.string_arg(args[1])))
            if gone is not None and os.path.realpath(gone) == journal:
                removed = start
    return last_change, synced, removed


def tree_files(tree):
    """relative path -> describe_entry of it, for each file below `tree`."""
    out = {}
    for folder, _, files in os.walk(tree):
        for name in files:
            rel = os.path.relpath(os.path.join(folder, name), tree)
            out[rel] = describe_entry(tree, rel)
    return out


def describe_entry(root, rel):
    path = os.path.join(root, rel)
    try:
        st = os.lstat(path)
    except OSError:
        return None
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if not stat.S_ISREG(st.st_mode):
        return ("other",)
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return ("file", digest, bool(st.st_mode & stat.S_IXUSR))


def wrong_files(root, release, older=None):
    """(paths whose entry is not the release's, those of them that are not
    `older`'s either: damaged). A file missing is wrong; it is damaged only
    when `older` had it (an install from nothing may lack what it did not
    write yet)."""
    wrong, damaged = [], []
    for rel, want in sorted(release.items()):
        have = describe_entry(root, rel)
        if have == want:
            continue
        wrong.append(rel)
        if have is None:
            if older is not None and rel in older:
                damaged.append(rel)
        elif older is None or have != older.get(rel):
            if older is not None or have[0] != "file" or have[1] != EMPTY:
                damaged.append(rel)
    return wrong, damaged


EMPTY = hashlib.sha256(b"").hexdigest()


def recorded_whole(database, layout):
    """The paths whose rows in the patch database at `database` name the
    layout's chunks: the files it records as the release's."""
    want = {f["path"]: [(c["offset"], int(c["id"], 16)) for c in f["chunks"]] for f in layout["files"]}
    copy = database + ".read"
    shutil.copyfile(database, copy)
    try:
        connection = sqlite3.connect("file:%s?mode=ro" % copy, uri=True)
        try:
            paths = dict(connection.execute("select path_id, path from files"))
            chunks = {}
            for path_id, offset, chunk in connection.execute("select path_id, offset, id from chunks order by offset"):
                chunks.setdefault(path_id, []).append((offset, chunk & (2 ** 64 - 1)))
        finally:
            connection.close()
    except sqlite3.DatabaseError:
        return set()
    finally:
        os.remove(copy)
    return set(path for path_id, path in paths.items() if want.get(path) and chunks.get(path_id) == want[path])


def release_chunks(www, layout):
    """chunk id -> its compressed bytes, from the release's bundles below `www`."""
    chunks = {}
    for bundle in layout["bundles"]:
        with open(os.path.join(www, "bundles", "%s.bundle" % bundle["id"]), "rb") as f:
            data = f.read()
        for c in bundle["chunks"]:
            chunks[int(c["id"], 16)] = data[c["offset"]:c["offset"] + c["compressed_size"]]
    return chunks


def seed_bundle_chunks(folder, name, chunks):
    """(the chunk ids of seed bundle `name`, what is wrong with it or None).
    A whole bundle's footer reads and names it, and each of its chunks holds
    the release's bytes for that id."""
    with open(os.path.join(folder, name), "rb") as f:
        data = f.read()
    try:
        table = release_builder.bundle_table(data)
    except ValueError as error:
        return set(), "bundle %s does not read: %s (%d bytes%s)" % (
            name, error, len(data), ", all zero" if data and not data.strip(b"\0") else "")
    if name != table["id"] + ".bundle":
        return set(), "bundle %s names bundle %s in its footer" % (name, table["id"])
    ids = set()
    for c in table["chunks"]:
        chunk = int(c["id"], 16)
        if data[c["offset"]:c["offset"] + c["compressed_size"]] != chunks.get(chunk):
            return ids, "bundle %s: chunk %s is not the release's" % (name, c["id"])
        ids.add(chunk)
    return ids, None


class Harness:
    def __init__(self, args):
        self.args = args
        self.work = args.work or tempfile.mkdtemp(prefix="kest-powercut-")
        os.makedirs(self.work, exist_ok=True)
        # nginx's workers read the releases below it.
        os.chmod(self.work, 0o755)
        self.www = os.path.join(self.work, "www")
        os.makedirs(self.www, exist_ok=True)
        self.failures = []

    # --- runs ---

    def patchctl_argv(self, command, release_id, state, root=None):
        """seed writes into state/seed, the others into the root."""
        place = ["--out", os.path.join(state, "seed")] if command == "seed" else \
            ["--root", root or os.path.join(state, "root")]
        return [self.args.patchctl, command,
                "--manifest-url", self.cdn.url("/releases/%s.manifest" % release_id),
                "--manifest", os.path.join(state, "local.manifest"),
                "--db", os.path.join(state, "patch.db")] + place + \
            ["--key", self.public, "--retries", "2"]

    def run(self, argv, env=None, cwd=None):
        return subprocess.run(argv, capture_output=True, text=True, timeout=RUN_TIMEOUT, env=env, cwd=cwd)

    def verify_lists(self, argv):
        """(exit code, the paths of the four lists, the failure's message)."""
        done = self.run(argv)
        listed, message = set(), ""
        for line in done.stdout.splitlines():
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if not isinstance(record, dict):
                continue
            for name in ("missingFiles", "inconsistentFiles", "extraFiles", "extraDirectories"):
                listed.update(record.get(name, []))
            if record.get("level", 0) >= 2:
                message = record.get("message", "")
        return done.returncode, listed, message

    # --- one run cut many times ---

    def cut_scenario(self, name, disk, argv, prepare_next, release, older, layout, env=None, cwd=None):
        """Runs argv on the disk with cuts, then checks each chosen cut:
        `prepare_next(mounted)` gives, for the cut mounted there, the verify
        argv (or None), the next run's argv, its environment and folder, the
        install root and the database."""
        self.cut_run(name, disk, argv, lambda cut, label, _: self.check_cut(
            name, disk, cut, label, prepare_next, release, older, layout), env, cwd)

    def cut_run(self, name, disk, argv, check_cut, env=None, cwd=None, after=None, every_cut=False):
        """Runs argv on the disk with cuts (`after`: the seconds past its
        exit, by default --after); `check_cut(cut, label, ended)` lists the
        problems of each chosen cut (with `every_cut` each one, else --cuts
        of those made while it ran), `ended` when it was made past the run's
        exit."""
        after_seconds = sorted(self.args.after if after is None else after)
        started = time.monotonic()
        code, cuts = disk.run_with_cuts(argv, every=self.args.every, after=tuple(after_seconds),
                                        timeout=RUN_TIMEOUT, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=env, cwd=cwd)
        duration = time.monotonic() - started
        check(code == 0, "%s: the run ended with %s" % (name, code))
        during = cuts[:len(cuts) - len(after_seconds)]
        past_exit = cuts[len(during):]
        if every_cut:
            step = 1
        else:
            step = max(1, -(-len(during) // self.args.cuts)) if self.args.cuts else len(during) + 1
        chosen = [(c, "during %d/%d" % (i + 1, len(during)), False) for i, c in enumerate(during)
                  if i % step == step - 1]
        chosen += [(c, "%.1f s after" % s, True) for c, s in zip(past_exit, after_seconds)]
        log("%s: the run took %.1f s, %d cuts made, %d checked" % (name, duration, len(cuts), len(chosen)))
        problems = []
        for cut, label, ended in chosen:
            problems += check_cut(cut, label, ended)
        for cut in cuts:
            disk.drop(cut)
        check(not problems, "%s:\n  %s" % (name, "\n  ".join(problems)))

    def check_cut(self, name, disk, cut, label, prepare_next, release, older, layout):
        problems = []
        with disk.mount_cut(cut) as mounted:
            verify_argv, next_argv, next_env, next_cwd, root, database = prepare_next(str(mounted))
            journal = os.path.exists(database + "-journal")
            wrong, damaged = wrong_files(root, release, older)
            listed, verified, message = set(), None, ""
            if verify_argv and os.path.exists(database):
                # A verify that passes must list what is damaged and what the
                # database records as the release's but is not.
                claimed = recorded_whole(database, layout)
                verified, listed, message = self.verify_lists(verify_argv)
                unfound = [p for p in wrong if (p in claimed or p in damaged) and p not in listed]
                if verified == 0 and unfound:
                    problems.append("cut %s: verify exits 0 and does not list %d damaged files or files the "
                                    "database records whole: %s" % (label, len(unfound), ", ".join(unfound[:5])))
            done = self.run(next_argv, next_env, next_cwd)
            left, _ = wrong_files(root, release)
            if done.returncode != 0:
                problems.append("cut %s: the next run ended with %d: %s"
                                % (label, done.returncode, (done.stdout + done.stderr)[-600:]))
            elif left:
                problems.append("cut %s: the next run exits 0 and leaves %d of %d files wrong: %s"
                                % (label, len(left), len(release), ", ".join(left[:5])))
            log("  %s, cut %s: journal %s, wrong at the cut %d of %d (damaged %d), verify %s listing %d, "
                "wrong after the next run %d%s" % (name, label, "yes" if journal else "no", len(wrong),
                                                   len(release), len(damaged), verified, len(listed), len(left),
                                                   "; verify: " + message[:160] if message else ""))
        return problems

    # --- scenarios ---

    def patchctl_scenarios(self, layout_a, layout_b, tree_a, tree_b):
        release_a, release_b = tree_files(tree_a), tree_files(tree_b)
        env = dict(os.environ, TMPDIR=os.path.join(self.work, "tmp"))
        os.makedirs(env["TMPDIR"], exist_ok=True)

        def prepare(release_id):
            def next_run(mounted):
                state = os.path.join(mounted, "state")
                verify = self.patchctl_argv("verify", release_id, state)
                return verify, self.patchctl_argv("update", release_id, state), env, None, \
                    os.path.join(state, "root"), os.path.join(state, "patch.db")
            return next_run

        def install_a():
            with power_cut.Disk(size_mib=384, commit_seconds=1, work=self.work) as disk:
                state = os.path.join(str(disk.root), "state")
                os.makedirs(os.path.join(state, "root"))
                self.cut_scenario("install A", disk, self.patchctl_argv("update", layout_a["release_id"], state),
                                  prepare(layout_a["release_id"]), release_a, None, layout_a, env)

        def a_to_b():
            with power_cut.Disk(size_mib=384, commit_seconds=1, work=self.work) as disk:
                state = os.path.join(str(disk.root), "state")
                os.makedirs(os.path.join(state, "root"))
                done = self.run(self.patchctl_argv("update", layout_a["release_id"], state), env)
                check(done.returncode == 0, "A to B: the install of A failed: %s" % done.stdout[-600:])
                subprocess.run(["sync", "-f", state], check=True)
                self.cut_scenario("A to B", disk, self.patchctl_argv("update", layout_b["release_id"], state),
                                  prepare(layout_b["release_id"]), release_b, release_a, layout_b, env)

        if self.cuts_unavailable is None:
            self.scenario("install A", install_a)
            self.scenario("A to B", a_to_b)
            self.scenario("seed", lambda: self.seed_scenario(layout_a, env))
        self.scenario("system calls of an update", lambda: self.syscall_order(layout_a, env))

    def seed_scenario(self, layout, env):
        """`patchctl seed` of the release into a folder on the disk, cut."""
        chunks = release_chunks(self.www, layout)
        with power_cut.Disk(size_mib=384, commit_seconds=1, work=self.work) as disk:
            state = os.path.join(str(disk.root), "state")
            os.makedirs(state)

            def check_seed(cut, label, ended):
                with disk.mount_cut(cut) as mounted:
                    folder = os.path.join(str(mounted), "state", "seed")
                    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
                    problems, held = [], set()
                    for name in names:
                        if not name.endswith(".bundle"):
                            continue
                        ids, problem = seed_bundle_chunks(folder, name, chunks)
                        held |= ids
                        if problem:
                            problems.append("cut %s: %s" % (label, problem))
                    log("  seed, cut %s: %d bundles (%d not whole) holding %d of %d chunks, %d .partial"
                        % (label, sum(n.endswith(".bundle") for n in names), len(problems), len(held),
                           len(chunks), sum(n.endswith(".partial") for n in names)))
                    if ended and held != set(chunks):
                        problems.append("cut %s: the seed holds %d of the release's %d chunks after the run's exit"
                                        % (label, len(held), len(chunks)))
                return problems

            # The cut at the exit finds the renames on the disk only if the
            # run synced them: a journal commit has not come yet. A check is
            # a read of the seed, so every cut is checked.
            self.cut_run("seed", disk, self.patchctl_argv("seed", layout["release_id"], state), check_seed, env,
                         after=[0.0] + self.args.after, every_cut=True)

    def syscall_order(self, layout_a, env):
        """Under strace: the last change of an installed file, then a sync of
        the root's file system (or of that file), then the journal's
        removal."""
        state = os.path.join(self.work, "strace")
        shutil.rmtree(state, ignore_errors=True)
        os.makedirs(os.path.join(state, "root"))
        trace = os.path.join(self.work, "strace.txt")
        argv = ["strace", "-f", "-y", "-qq", "-o", trace, "-e",
                "trace=openat,write,pwrite64,pwritev,copy_file_range,fallocate,ftruncate,fsync,fdatasync,"
                "syncfs,sync,rename,renameat,renameat2,unlink,unlinkat"] + \
            self.patchctl_argv("update", layout_a["release_id"], state)
        # LeakSanitizer cannot run under ptrace.
        done = self.run(argv, dict(env, ASAN_OPTIONS="detect_leaks=0"))
        check(done.returncode == 0, "strace of update: %d: %s" % (done.returncode, done.stderr[-600:]))
        root = os.path.realpath(os.path.join(state, "root")) + "/"
        journal = os.path.realpath(os.path.join(state, "patch.db")) + "-journal"
        calls = power_cut.calls_of(trace)
        last_change, synced, removed = written_and_synced(calls, root, journal)
        check(last_change, "strace saw no write to an installed file")
        check(removed is not None, "strace saw no removal of the database's journal %s" % journal)
        root_syncs = [span for path, spans in synced.items() if path == "" or path.rstrip("/") + "/" == root
                      for span in spans]
        late = []
        for path, end in sorted(last_change.items()):
            # A sync covers the writes that ended before it began.
            if not any(end < start and stop < removed for start, stop in root_syncs + synced.get(path, [])):
                late.append(os.path.relpath(path, root))
        log("system calls: %d installed files written; syncs of the root's file system at lines %s; "
            "journal removed at line %d of %d"
            % (len(last_change), sorted(start for start, _ in root_syncs), removed, calls[-1][1] + 1))
        check(not late, "%d of %d installed files are not synced between their last write and the "
              "journal's removal: %s" % (len(late), len(last_change), ", ".join(late[:5])))

    def host_scenario(self):
        host = self.args.host
        tree = os.path.join(self.work, "host-release")
        shutil.rmtree(tree, ignore_errors=True)
        count, kib = HOST_DATA
        for i in range(count):
            write_file(tree, "data/d%02d.dat" % i, KINDS["random"](500 + i, kib * KiB))
        with open(host, "rb") as f:
            program = f.read()
        # The new program is the host with bytes after its end: it still starts.
        write_file(tree, "VantorClient.exe", program + b"\0the next release\n", True)
        write_file(tree, "restart.sh", RESTART_SCRIPT.encode(), True)
        system_yaml = self.host_system_yaml()
        write_file(tree, "system.yaml", system_yaml.encode())
        files = sorted(os.path.relpath(os.path.join(d, n), tree) for d, _, ns in os.walk(tree) for n in ns)
        entries = [{"path": p, "executable": p in ("VantorClient.exe", "restart.sh")} for p in files]
        release_id, layout = build_release(tree, description_of(entries, HOST_SETS), self.www, self.private,
                                      self.work, "host", 16)
        release = tree_files(tree)
        url = self.cdn.url("/releases/%s.manifest" % release_id)
        settings = ("install: {globals: {locale: en_GB}, patcher: {client_patcher_available: true, "
                    "client_migrated: true}}\n")

        def host_argv(root):
            return [os.path.join(root, "VantorClient.exe"), "--self-update-url=" + url, "--headless"]

        def next_run(mounted):
            root = os.path.join(mounted, "install")
            verify = [self.args.patchctl, "verify", "--manifest-url", url,
                      "--manifest", os.path.join(root, "VantorClient.manifest"),
                      "--db", os.path.join(root, "VantorClient.db"), "--root", root, "--key", self.public]
            return verify, host_argv(root), None, root, root, os.path.join(root, "VantorClient.db")

        with power_cut.Disk(size_mib=max(384, 4 * len(program) // (1 << 20) + 128), commit_seconds=1,
                            work=self.work) as disk:
            root = os.path.join(str(disk.root), "install")
            os.makedirs(os.path.join(root, "Config"))
            shutil.copy2(host, os.path.join(root, "VantorClient.exe"))
            with open(os.path.join(root, "system.yaml"), "w") as f:
                f.write(system_yaml)
            with open(os.path.join(root, "Install.yaml"), "w") as f:
                f.write(settings)
            subprocess.run(["sync", "-f", root], check=True)
            older = {name: describe_entry(root, name) for name in ("VantorClient.exe", "system.yaml")}
            self.cut_scenario("self-update", disk, host_argv(root), next_run, release, older, layout, cwd=root)

    def host_system_yaml(self):
        from_header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "apps", "host",
                                   "tests", "MinimalSystemYaml.h")
        with open(from_header) as f:
            minimal = "".join(re.findall(r'^\s*"(.*)"', f.read(), re.M)).encode().decode("unicode_escape")
        return (minimal + 'trusted_ca_file: "%s"\n' % self.cdn.values["CA"] +
                "patcher:\n"
                '  manifest_verification_key: "%s"\n' % self.public +
                '  channel: "%s"\n' % self.cdn.url("/ch") +
                "  patchline: live\n"
                "  self_update:\n"
                "    executables:\n"
                "      exe: restart.sh\n")

    # --- the whole run ---

    def scenario(self, name, body):
        if self.args.only and name not in self.args.only:
            return
        started = time.monotonic()
        try:
            body()
            log("PASS %s (%.1f s)" % (name, time.monotonic() - started))
        except (Failed, RuntimeError, subprocess.SubprocessError) as failure:
            log("FAIL %s: %s" % (name, failure))
            self.failures.append(name)

    def main(self):
        self.cuts_unavailable = power_cut.unavailable()
        if self.cuts_unavailable:
            log("power cuts skipped: %s; only the order of system calls is checked" % self.cuts_unavailable)
        self.private, self.public = make_keys(self.work)
        tree_a, tree_b = os.path.join(self.work, "tree-a"), os.path.join(self.work, "tree-b")
        shutil.rmtree(tree_a, ignore_errors=True)
        entries_a = make_release_a(tree_a, 1)
        entries_b, _ = make_release_b(tree_a, tree_b, entries_a)
        _, layout_a = build_release(tree_a, description_of(entries_a, SETS), self.www, self.private,
                                    self.work, "a", 32)
        _, layout_b = build_release(tree_b, description_of(entries_b, SETS), self.www, self.private,
                                    self.work, "b", 32)
        self.cdn = Cdn(os.path.join(self.work, "cdn"), self.www)
        try:
            self.patchctl_scenarios(layout_a, layout_b, tree_a, tree_b)
        finally:
            self.cdn.stop()
        if self.args.host and self.cuts_unavailable is None:
            self.cdn = Cdn(os.path.join(self.work, "cdn-tls"), self.www, tls=True)
            try:
                self.scenario("self-update", self.host_scenario)
            finally:
                self.cdn.stop()
        return end_of_runs(self.work, self.failures, self.args.keep)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--patchctl", required=True)
    parser.add_argument("--host", help="the built host, for the self-update scenario")
    parser.add_argument("--work")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--every", type=float, default=0.2)
    parser.add_argument("--after", type=float, action="append")
    parser.add_argument("--cuts", type=int, default=6, help="cuts checked of those made while a run goes")
    parser.add_argument("--only", action="append", help="run only this scenario (repeatable)")
    args = parser.parse_args()
    args.after = args.after or [4.0]
    sys.exit(Harness(args).main())


if __name__ == "__main__":
    main()
