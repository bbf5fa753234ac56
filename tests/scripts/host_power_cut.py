#!/usr/bin/python3
"""Power cuts of the host's own files: an installation on an ext4 image on a
loop device (tests/scripts/power_cut.py), cut while the host's first start
makes its files (the lockfile, `localapi/`, the install settings, the logs)
and right after each settings write it answered 204, then again past a
journal commit.

  host_power_cut.py --host PATH --install DIR [--work DIR] [--keep]

On each cut, mounted: the host starts and serves (its lockfile taken over,
a `localapi/` set that does not load made again), and every settings value
answered 204 before the cut reads back as it was written.

Exit status 0 when every cut passes, 77 (skipped) with the reason where no
cut can be made, 1 with the failures listed otherwise.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import power_cut  # noqa: E402

SETTINGS_ROUTE = "/data-store/v1/install-settings/"
SERVE_SECONDS = 60
# The checks made on cuts taken while the first start runs, spread evenly.
FIRST_START_CHECKS = 5


def log(text):
    print(text, file=sys.stderr, flush=True)


def read_lock(folder):
    try:
        with open(os.path.join(folder, "lockfile")) as f:
            pieces = f.readline().strip().split(":")
    except OSError:
        return None
    return pieces if len(pieces) == 5 and pieces[2] not in ("", "0") else None


def curl(folder, lock, path, *extra):
    run = subprocess.run(
        ["curl", "-sS", "--max-time", "20", "--cacert", os.path.join(folder, "localapi/ca.pem"),
         "-u", "kest:" + lock[3], "-w", "\n%{http_code}", *extra,
         "https://127.0.0.1:%s%s" % (lock[2], path)],
        capture_output=True, text=True, timeout=30)
    body, _, status = run.stdout.rpartition("\n")
    return status, body


class Host:
    """The host of an installation folder, started headless."""

    def __init__(self, folder):
        self.folder = folder
        self.process = subprocess.Popen(
            [os.path.join(folder, "VantorClient.exe"), "--headless", "--no-kups"], cwd=folder,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.lock = None

    def serves(self):
        """The lock once the host answers with it; None when it does not
        within SERVE_SECONDS."""
        deadline = time.monotonic() + SERVE_SECONDS
        while time.monotonic() < deadline and self.process.poll() is None:
            lock = read_lock(self.folder)
            if lock and lock[1] == str(self.process.pid):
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
                self.process.kill()
                self.process.wait()


def install(args, folder):
    os.makedirs(folder)
    shutil.copy(os.path.join(args.install, "system.yaml"), folder)
    shutil.copytree(os.path.join(args.install, "Plugins"), os.path.join(folder, "Plugins"))
    shutil.copy(args.host, os.path.join(folder, "VantorClient.exe"))
    # What the test laid is on the disk; only the host's own writes are cut.
    os.sync()


def check_cut(disk, cut, label, answered, failures):
    """Starts the host on the cut; every value of `answered` must read back."""
    with disk.mount_cut(cut) as root:
        folder = os.path.join(root, "install")
        host = Host(folder)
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
    disk.drop(cut)


def first_start(args, disk, failures):
    folder = os.path.join(disk.root, "install")
    install(args, folder)
    host = Host(folder)
    cuts = []
    stopping = threading.Event()

    def cutting():
        while not stopping.wait(0.2):
            cuts.append(disk.cut("first-start"))

    cutter = threading.Thread(target=cutting)
    cutter.start()
    lock = host.serves()
    stopping.set()
    cutter.join()
    if lock is None:
        failures.append("first start: the host did not serve on the image")
        host.stop()
        return None
    time.sleep(disk.commit_seconds * 3)
    keep = sorted(set(cuts[i * len(cuts) // FIRST_START_CHECKS]
                      for i in range(FIRST_START_CHECKS))) if cuts else []
    for cut in cuts:
        if cut not in keep:
            disk.drop(cut)
    keep.append(disk.cut("served"))
    for number, cut in enumerate(keep):
        check_cut(disk, cut, "first start, cut %d of %d" % (number + 1, len(keep)), {}, failures)
    return host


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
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
