#!/usr/bin/python3
"""Power cuts of the host's own files: an installation on an ext4 image on a
loop device (tests/scripts/power_cut.py), cut while the host's first start
makes its files (the lockfile, `localapi/`, the install settings,
machine.cfg, the logs) and right after each settings write it answered 204,
then again past a journal commit. Then cut while the scripts write
system.yaml: a run of scripts/make_install_keys.sh adding its sections, and
a first run of scripts/start_host.sh copying the bundled files in; these
cuts are taken on a file system mounted with noauto_da_alloc, so that a
rename is no sync.

  host_power_cut.py --host PATH --jpatch PATH --install DIR [--work DIR]

Each host runs in a mount namespace of its own with the image's `var-lib`
bound over /var/lib, so its machine.cfg is on the image. On every cut of
the first start, machine.cfg is missing or whole, and once whole its id
stays. On each cut, mounted: the host starts and serves (its lockfile taken
over, a `localapi/` set that does not load made again), every settings
value answered 204 before the cut reads back as it was written, and a whole
machine.cfg is kept. On the scripts' cuts, system.yaml is whole: missing or
the bundled file before the run, one the run wrote, or the file the run
left; on some, the next start serves.

Exit status 0 when every cut passes, 77 (skipped) with the reason where no
cut can be made, 1 with the failures listed otherwise.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import power_cut  # noqa: E402
from host_lock import curl, read_lock  # noqa: E402

SETTINGS_ROUTE = "/data-store/v1/install-settings/"
SERVE_SECONDS = 60
# The checks made on cuts taken while the first start runs, spread evenly.
FIRST_START_CHECKS = 5
# The starts made on cuts taken while a script writes system.yaml, spread
# evenly; the file itself is checked on every cut.
SCRIPT_START_CHECKS = 3
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
# Bound over /var/lib for the hosts, beside the installation folders.
VAR_LIB = "var-lib"
MACHINE_CFG = os.path.join(VAR_LIB, "Kest Works", "machine.cfg")
MACHINE_ID = re.compile(rb"machine_id = [A-Za-z0-9+/]{22}==\n\Z")


def log(text):
    print(text, file=sys.stderr, flush=True)


def runs_in(pid, folder):
    try:
        return os.path.realpath("/proc/%s/cwd" % pid) == os.path.realpath(folder)
    except OSError:
        return False


class Host:
    """The host of an installation folder, started headless: itself, or
    through `argv` (a script that starts it in the folder)."""

    def __init__(self, folder, argv=None):
        self.folder = folder
        var_lib = os.path.join(os.path.dirname(folder), VAR_LIB)
        os.makedirs(var_lib, exist_ok=True)
        self.process = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" /var/lib && exec "$@"', var_lib] +
            (argv or [os.path.join(folder, "VantorClient.exe"), "--headless", "--no-kups"]),
            cwd=folder if argv is None else None, start_new_session=True,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.lock = None

    def serves(self):
        """The lock once the host answers with it; None when it does not
        within SERVE_SECONDS."""
        deadline = time.monotonic() + SERVE_SECONDS
        while time.monotonic() < deadline and self.process.poll() is None:
            lock = read_lock(self.folder)
            if lock and (lock[1] == str(self.process.pid) or runs_in(lock[1], self.folder)):
                try:
                    if curl(self.folder, lock, "/kestclient/app-port")[0] == "200":
                        self.lock = lock
                        return lock
                except subprocess.TimeoutExpired:
                    pass
            time.sleep(0.05)
        return None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def install(args, folder):
    os.makedirs(folder)
    shutil.copy(os.path.join(args.install, "system.yaml"), folder)
    shutil.copytree(os.path.join(args.install, "Plugins"), os.path.join(folder, "Plugins"))
    shutil.copy(args.host, os.path.join(folder, "VantorClient.exe"))
    os.makedirs(os.path.join(os.path.dirname(folder), VAR_LIB), exist_ok=True)
    # What the test laid is on the disk; only the host's own writes are cut.
    os.sync()


def check_cut(disk, cut, label, answered, failures, name="install", start=None):
    """Starts the host on the cut (through `start(folder)`'s argv when
    given); every value of `answered` must read back, and a whole machine
    id must be kept."""
    with disk.mount_cut(cut) as root:
        folder = os.path.join(root, name)
        machine = read_bytes(os.path.join(root, MACHINE_CFG))
        host = Host(folder, start(folder) if start else None)
        try:
            lock = host.serves()
            if lock is None:
                failures.append("%s: the next start did not serve (exit %s)"
                                % (label, host.process.poll()))
                return
            lost = []
            for key, value in answered.items():
                status, body = curl(folder, lock, SETTINGS_ROUTE + key)
                if status != "200" or body != value:
                    lost.append(key)
            if lost:
                failures.append("%s: %d of %d values answered 204 lost (%s)"
                                % (label, len(lost), len(answered), ", ".join(sorted(lost)[:5])))
            log("%s: served; %d values kept" % (label, len(answered) - len(lost)))
        finally:
            host.stop()
        if machine and MACHINE_ID.match(machine):
            now = read_bytes(os.path.join(root, MACHINE_CFG))
            if now != machine:
                failures.append("%s: the next start changed machine.cfg (%s to %s)"
                                % (label, describe(machine), describe(now)))
    disk.drop(cut)


def serves_under_cuts(disk, host, name):
    """Cuts every 0.2 s until the host serves; (its lock or None, the cuts)."""
    cuts = []
    stopping = threading.Event()

    def cutting():
        while not stopping.wait(0.2):
            cuts.append(disk.cut(name))

    cutter = threading.Thread(target=cutting)
    cutter.start()
    lock = host.serves()
    stopping.set()
    cutter.join()
    return lock, cuts


def first_start(args, disk, failures):
    folder = os.path.join(disk.root, "install")
    install(args, folder)
    host = Host(folder)
    lock, cuts = serves_under_cuts(disk, host, "first-start")
    if lock is None:
        failures.append("first start: the host did not serve on the image")
        host.stop()
        return None
    time.sleep(disk.commit_seconds * 3)
    served = disk.cut("served")
    check_machine_ids(disk, cuts + [served], failures)
    keep = sorted(set(cuts[i * len(cuts) // FIRST_START_CHECKS]
                      for i in range(FIRST_START_CHECKS))) if cuts else []
    for cut in cuts:
        if cut not in keep:
            disk.drop(cut)
    keep.append(served)
    for number, cut in enumerate(keep):
        check_cut(disk, cut, "first start, cut %d of %d" % (number + 1, len(keep)), {}, failures)
    return host


def check_machine_ids(disk, cuts, failures):
    """machine.cfg on each cut of the first start, in order: missing or one
    whole id, the same once it was whole; on the last, whole."""
    stored = None
    whole = 0
    for number, cut in enumerate(cuts):
        label = "first start, machine.cfg on cut %d of %d" % (number + 1, len(cuts))
        with disk.mount_cut(cut) as root:
            text = read_bytes(os.path.join(root, MACHINE_CFG))
        if text is not None and not MACHINE_ID.match(text):
            failures.append("%s: not whole (%s)" % (label, describe(text)))
        elif stored is not None and text != stored:
            failures.append("%s: the id changed (%s to %s)"
                            % (label, describe(stored), describe(text)))
        if text is not None and MACHINE_ID.match(text):
            stored = text
            whole += 1
    if stored is None:
        failures.append("first start: machine.cfg is not whole on any cut, the last taken "
                        "past a journal commit")
    log("first start: machine.cfg on %d cuts checked, whole on %d" % (len(cuts), whole))


def settings_writes(host, disk, failures):
    """Values small and near the request bound, each cut right after its 204."""
    answered = {}
    cuts = []
    body = os.path.join(disk.work, "body.json")
    for n in range(8):
        key, value = ("cut/big/%d" % n, '"%d%s"' % (n, "b" * 60000)) if n % 2 else \
            ("cut/small/%d" % n, '"%d"' % n)
        with open(body, "w") as out:
            out.write(value)
        status, _ = curl(host.folder, host.lock, SETTINGS_ROUTE + key, "-X", "POST",
                         "-H", "content-type: application/json", "--data-binary", "@" + body)
        if status != "204":
            failures.append("settings: POST %s answered %s" % (key, status))
            continue
        answered[key] = value
        cuts.append((disk.cut("settings"), dict(answered)))
    time.sleep(disk.commit_seconds * 3)
    cuts.append((disk.cut("settings-after"), dict(answered)))
    host.stop()
    for number, (cut, kept) in enumerate(cuts):
        check_cut(disk, cut, "settings, cut %d of %d" % (number + 1, len(cuts)), kept, failures)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def describe(text):
    if text is None:
        return "missing"
    return "%d bytes, %d zero bytes, starting %r" % (len(text), text.count(0), text[:40])


def check_script_cuts(disk, cuts, name, whole, label, failures, start=None):
    """On every cut, system.yaml is one of `whole` (None: missing); the next
    start serves on SCRIPT_START_CHECKS of them, spread evenly from the first
    to the last."""
    starts = set(cuts[i * (len(cuts) - 1) // (SCRIPT_START_CHECKS - 1)]
                 for i in range(SCRIPT_START_CHECKS)) if cuts else set()
    for number, cut in enumerate(cuts):
        cut_label = "%s, cut %d of %d" % (label, number + 1, len(cuts))
        with disk.mount_cut(cut) as root:
            text = read_bytes(os.path.join(root, name, "system.yaml"))
        if text not in whole:
            failures.append("%s: system.yaml is not whole (%s)" % (cut_label, describe(text)))
        elif cut in starts:
            check_cut(disk, cut, cut_label, {}, failures, name, start)
            continue
        disk.drop(cut)
    log("%s: %d cuts checked" % (label, len(cuts)))


def key_sections(disk, failures):
    """make_install_keys.sh adds its sections to the installation's
    system.yaml (the bundled one)."""
    folder = os.path.join(disk.root, "install")
    yaml = os.path.join(folder, "system.yaml")
    before = read_bytes(yaml)
    os.sync()
    code, cuts = disk.run_with_cuts(
        ["bash", os.path.join(SCRIPTS, "make_install_keys.sh"), folder,
         os.path.join(disk.root, "install-keys")],
        every=0.2, after=(disk.commit_seconds * 3,),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = read_bytes(yaml)
    if code != 0 or after == before:
        failures.append("make_install_keys.sh: exit %s, system.yaml %s"
                        % (code, "unchanged" if after == before else "changed"))
    check_script_cuts(disk, cuts, "install", (before, after), "make_install_keys.sh", failures)


def start_host_first_run(args, disk, failures):
    """A first run of start_host.sh on an empty folder: the bundled files
    copied in, then the keys' sections added to system.yaml."""
    build = os.path.join(disk.work, "build")
    for program, path in ((args.host, "apps/host/kest-host"),
                          (args.jpatch, "apps/jpatch/jpatch.exe")):
        os.makedirs(os.path.dirname(os.path.join(build, path)), exist_ok=True)
        os.symlink(os.path.abspath(program), os.path.join(build, path))

    def start(folder):
        return ["bash", os.path.join(SCRIPTS, "start_host.sh"), build, folder]

    folder = os.path.join(disk.root, "first-run")
    bundled = read_bytes(os.path.join(args.install, "system.yaml"))
    host = Host(folder, start(folder))
    lock, cuts = serves_under_cuts(disk, host, "first-run")
    time.sleep(disk.commit_seconds * 3)
    cuts.append(disk.cut("first-run-served"))
    host.stop()
    final = read_bytes(os.path.join(folder, "system.yaml"))
    if lock is None:
        failures.append("start_host.sh: the first run did not serve on the image")
    check_script_cuts(disk, cuts, "first-run", (None, bundled, final), "start_host.sh first run",
                      failures, start)


def script_writes(args, disk, failures):
    """system.yaml as the scripts write it, on a mount where a rename does
    not put the renamed file's data on the disk first."""
    power_cut._run("mount", "-o", "remount,noauto_da_alloc", str(disk.root))
    key_sections(disk, failures)
    # Room for the second installation's copy of the host.
    shutil.rmtree(os.path.join(disk.root, "install"))
    start_host_first_run(args, disk, failures)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--jpatch", required=True)
    parser.add_argument("--install", required=True)
    parser.add_argument("--work")
    args = parser.parse_args()
    reason = power_cut.unavailable()
    if reason:
        print("skipped: %s (the order of the host's writes and syncs is checked by its "
              "step tables)" % reason)
        return 77
    failures = []
    work = args.work or tempfile.mkdtemp(prefix="kest-host-powercut-")
    try:
        with power_cut.Disk(size_mib=512, work=work) as disk:
            host = first_start(args, disk, failures)
            if host is not None:
                settings_writes(host, disk, failures)
                script_writes(args, disk, failures)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("all cuts passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
