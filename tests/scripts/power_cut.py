#!/usr/bin/python3
"""Power cuts made for real, for the durability tests.

The file system under test is ext4 on a loop device. The loop device writes
what ext4 sends it (and flushes when ext4 asks) into a backing file, so a
copy of that file taken at an instant, with no sync first, is the disk as a
power cut at that instant leaves it: the data ext4 had not written yet is
not in it. The copy is mounted (ext4 replays its journal) and the program
run again on it.

A plain copy is read while the loop device goes on writing, so it can mix
writes from before and after a flush no disk could have mixed. The backing
file therefore lives on an XFS image of its own, and a cut is a reflink
clone (FICLONE), which XFS takes with the file's writes held off: one
instant.

  import power_cut
  reason = power_cut.unavailable()   # None, or why cuts cannot be made
  with power_cut.Disk(size_mib=256) as disk:
      run(..., root=disk.root)
      code, cuts = disk.run_with_cuts(argv, every=0.2, after=(2.0,))
      with disk.mount_cut(cuts[-1]) as root:
          check(root)

Needs root, loop devices, mkfs.ext4 and mkfs.xfs (xfsprogs).
"""

import contextlib
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

_TOOLS = ("losetup", "mount", "umount", "mkfs.ext4", "mkfs.xfs")


def _run(*argv):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, argv))} failed ({result.returncode}): "
                           f"{result.stderr.strip()}")
    return result.stdout.strip()


def unavailable():
    """None when cuts can be made here, else the reason they cannot."""
    if os.geteuid() != 0:
        return "power cuts need root (loop devices and mounts)"
    for tool in _TOOLS:
        if shutil.which(tool) is None:
            return f"power cuts need {tool}"
    if not os.path.exists("/dev/loop-control"):
        return "power cuts need loop devices (/dev/loop-control is missing)"
    try:
        _run("losetup", "--find")
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
        return f"no free loop device: {error}"
    for fs in ("ext4", "xfs"):
        if not _kernel_has(fs):
            return f"the kernel has no {fs}"
    return None


def _kernel_has(fs):
    try:
        with open("/proc/filesystems") as listing:
            if any(line.split()[-1] == fs for line in listing if line.strip()):
                return True
    except OSError:
        return False
    # Not loaded yet: a mount would load the module.
    return subprocess.run(["modprobe", "-n", fs], capture_output=True).returncode == 0


class _Mount:
    """A loop device over an image file, mounted at a folder."""

    def __init__(self, image, where, fstype, options):
        self.device = _run("losetup", "--find", "--show", str(image))
        try:
            where.mkdir(parents=True, exist_ok=True)
            _run("mount", "-t", fstype, "-o", options, self.device, str(where))
        except Exception:
            _run("losetup", "-d", self.device)
            raise
        self.where = where

    def close(self):
        for attempt in range(50):
            result = subprocess.run(["umount", str(self.where)], capture_output=True)
            if result.returncode == 0:
                break
            time.sleep(0.1)
        else:
            subprocess.run(["umount", "-l", str(self.where)], capture_output=True)
        subprocess.run(["losetup", "-d", self.device], capture_output=True)


class Disk:
    """An ext4 file system mounted at `root` whose power cuts can be taken."""

    def __init__(self, size_mib=256, commit_seconds=1, work=None):
        self.size_mib = size_mib
        self.commit_seconds = commit_seconds
        self._work_parent = work
        self._mounts = []
        self._cuts = 0

    def __enter__(self):
        reason = unavailable()
        if reason:
            raise RuntimeError(reason)
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="power-cut-", dir=self._work_parent))
        try:
            # The outer XFS holds the backing file and its clones; sparse, so
            # it costs what is written.
            outer_image = self.work / "outer.img"
            with open(outer_image, "wb") as image:
                image.truncate((self.size_mib * 8 + 512) << 20)
            _run("mkfs.xfs", "-q", "-m", "reflink=1", str(outer_image))
            self.outer = self.work / "outer"
            self._mounts.append(_Mount(outer_image, self.outer, "xfs", "rw"))
            self.backing = self.outer / "disk.img"
            with open(self.backing, "wb") as image:
                image.truncate(self.size_mib << 20)
            # No lazy initialisation: no writes of mkfs's own after the mount.
            _run("mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                 str(self.backing))
            self.root = self.work / "root"
            self._mounts.append(_Mount(self.backing, self.root, "ext4",
                                       f"commit={self.commit_seconds}"))
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for mount in reversed(self._mounts):
            mount.close()
        self._mounts.clear()
        shutil.rmtree(self.work, ignore_errors=True)
        return False

    def cut(self, name=None):
        """The disk as a power cut now leaves it: a clone of the backing file."""
        self._cuts += 1
        path = self.outer / f"{name or 'cut'}-{self._cuts}.img"
        _run("cp", "--reflink=always", str(self.backing), str(path))
        return path

    def drop(self, cut):
        pathlib.Path(cut).unlink(missing_ok=True)

    @contextlib.contextmanager
    def mount_cut(self, cut):
        """Mounts a cut (ext4 replays its journal) and yields its root."""
        where = self.work / (pathlib.Path(cut).stem + "-root")
        mount = _Mount(cut, where, "ext4", "rw")
        try:
            yield where
        finally:
            mount.close()
            shutil.rmtree(where, ignore_errors=True)

    def run_with_cuts(self, argv, every=0.2, after=(2.0,), timeout=600, **popen):
        """Runs argv to its end, cutting every `every` seconds while it runs
        and `after` seconds past its exit. Returns (exit code, cuts)."""
        cuts = []
        process = subprocess.Popen(argv, **popen)
        deadline = time.monotonic() + timeout
        try:
            while True:
                try:
                    process.wait(timeout=every)
                    break
                except subprocess.TimeoutExpired:
                    pass
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{argv[0]} ran past {timeout} s")
                cuts.append(self.cut("during"))
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        ended = time.monotonic()
        for delay in sorted(after):
            time.sleep(max(0.0, ended + delay - time.monotonic()))
            cuts.append(self.cut("after"))
        return process.returncode, cuts


# Traces of `strace -f -y -o FILE`: one call per line, after its pid.
LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+)(?:<([^>]*)>)?")
FD = re.compile(r"^(-?\d+|AT_FDCWD)<([^>]*)>")


def split_args(text):
    """The top-level arguments of a call, as strace prints them."""
    parts, depth, current, quoted, escaped = [], 0, "", False, False
    for c in text:
        if quoted:
            current += c
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
            continue
        if c == '"':
            quoted = True
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += c
    if current.strip():
        parts.append(current.strip())
    return parts


def string_arg(text):
    return text[1:text.index('"', 1)] if text.startswith('"') else None


def fd_path(text):
    match = FD.match(text)
    return match.group(2) if match else None


def joined(directory, name):
    if name is None:
        return None
    if name.startswith("/") or directory is None:
        return os.path.normpath(name)
    return os.path.normpath(os.path.join(directory, name))


def calls_of(trace_path):
    """(start, end, name, args, result, returned path) of every completed
    call, in the order they ended; a call split by another thread is joined."""
    pending, calls = {}, []
    for number, line in enumerate(open(trace_path, errors="replace")):
        match = LINE.match(line.rstrip("\n"))
        if not match:
            continue
        pid, text = match.groups()
        if text.endswith("<unfinished ...>"):
            pending[pid] = (number, text[:-len("<unfinished ...>")].rstrip())
            continue
        start = number
        resumed = re.match(r"^<\.\.\. (\w+) resumed>(.*)$", text)
        if resumed:
            if pid not in pending:
                continue
            start, head = pending.pop(pid)
            text = head + resumed.group(2)
        call = CALL.match(text)
        if call:
            name, args, result, path = call.groups()
            calls.append((start, number, name, split_args(args), int(result), path))
    return calls


if __name__ == "__main__":
    # Self-check: data written and not synced is gone after a cut past a
    # journal commit; data synced is there.
    import sys
    reason = unavailable()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(0)
    with Disk(size_mib=64) as disk:
        (disk.root / "synced").write_bytes(b"s" * 65536)
        with open(disk.root / "synced", "rb+") as f:
            os.fsync(f.fileno())
        (disk.root / "unsynced").write_bytes(b"u" * 65536)
        time.sleep(disk.commit_seconds * 3)
        cut = disk.cut()
        with disk.mount_cut(cut) as root:
            synced = (root / "synced").read_bytes()
            unsynced = (root / "unsynced").read_bytes() if (root / "unsynced").exists() else b""
        print(f"synced: {synced == b's' * 65536}; unsynced whole: {unsynced == b'u' * 65536} "
              f"({len(unsynced)} bytes, {unsynced.count(0)} zeros)")
        sys.exit(0 if synced == b"s" * 65536 else 1)

