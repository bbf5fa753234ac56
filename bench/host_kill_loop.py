#!/usr/bin/python3
"""Kills a host at random instants and checks the next start (run by
host_kill_loop.sh, which builds the host and serves the release).

Three phases of ROUNDS rounds each:
  first-start  a fresh installation, SIGKILL at a random instant of its first
               start (before it serves); the next start must serve.
  settings     one installation; each round a host is started, a writer posts
               values (small ones and 1 MiB ones) and the host is SIGKILLed at
               a random instant; the next start must serve and read back every
               value answered 204 so far.
  self-update  a fresh installation, SIGKILL at a random instant of a
               self-update; VantorClient.exe must then be whole (the old or the
               new program) and executable, and a self-update with room must
               finish with every file of the release, byte for byte.
Prints one line a phase: rounds, starts that served, values kept.
"""
import argparse
import filecmp
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "scripts"))
from host_lock import curl, read_lock  # noqa: E402

SETTINGS = "VantorClientInstallSettings.yaml"


def wait_lock(folder, pid, seconds=30):
    """The lockfile's pieces once they name host pid's port (a lockfile a
    killed host left names that host)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        lock = read_lock(folder)
        if lock and lock[1] == str(pid):
            return lock
        time.sleep(0.02)
    return None


def start_host(folder, *arguments):
    return subprocess.Popen([os.path.join(folder, "VantorClient.exe"), *arguments],
                            cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def kill(process):
    process.kill()
    process.wait()


def serves(folder):
    """Starts the host; its lock when it served (it is stopped again)."""
    host = start_host(folder, "--headless", "--no-kups")
    lock = wait_lock(folder, host.pid)
    ok = False
    if lock:
        for _ in range(100):
            if curl(folder, lock, "/kestclient/app-port")[0] == "200":
                ok = True
                break
            time.sleep(0.05)
    return host, (lock if ok else None)


def stop(host):
    host.send_signal(signal.SIGTERM)
    try:
        host.wait(30)
    except subprocess.TimeoutExpired:
        kill(host)


def fresh(args, name):
    folder = os.path.join(args.work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copy(os.path.join(args.install, "system.yaml"), folder)
    shutil.copytree(os.path.join(args.install, "Plugins"), os.path.join(folder, "Plugins"))
    shutil.copy(args.host, os.path.join(folder, "VantorClient.exe"))
    return folder


def time_to_serve(args):
    folder = fresh(args, "calibrate")
    start = time.monotonic()
    host = start_host(folder, "--headless", "--no-kups")
    lock = wait_lock(folder, host.pid)
    took = time.monotonic() - start
    stop(host)
    if not lock:
        sys.exit("the host did not serve in a fresh installation")
    return took


def first_start(args):
    served = 0
    window = time_to_serve(args)
    for round_ in range(args.rounds):
        folder = fresh(args, "first-%d" % round_)
        host = start_host(folder, "--headless", "--no-kups")
        time.sleep(random.uniform(0, window))
        kill(host)
        host, lock = serves(folder)
        served += lock is not None
        stop(host)
    print("first-start: %d rounds (kills within the first %.2f s), %d next starts served"
          % (args.rounds, window, served), flush=True)


def settings(args):
    folder = fresh(args, "settings")
    answered = {}  # key -> the value last answered 204
    pending = {}   # key -> the value of a write not answered when the host was killed
    served = 0
    counter = [0]
    host, lock = serves(folder)
    for round_ in range(args.rounds):
        if lock is None:
            break
        stopping = threading.Event()

        def write():
            body = os.path.join(args.work, "body.json")
            while not stopping.is_set():
                counter[0] += 1
                n = counter[0]
                # Every fourth a value of 60,000 characters (a request stays
                # below 64 KiB) to one of 40 keys, so the file grows to about
                # 2.4 MiB and stays below its 4 MiB bound.
                if n % 4 == 0:
                    key, value = "kill/big/%d" % (n // 4 % 40), '"%d%s"' % (n, "b" * 60000)
                else:
                    key, value = "kill/small/%d" % n, '"%d"' % n
                with open(body, "w") as out:
                    out.write(value)
                pending[key] = value
                status, _ = curl(folder, lock, "/data-store/v1/install-settings/" + key, "-X",
                                 "POST", "-H", "content-type: application/json",
                                 "--data-binary", "@" + body)
                if status == "204":
                    answered[key] = value
                    del pending[key]

        writer = threading.Thread(target=write)
        writer.start()
        time.sleep(random.uniform(0.2, 2.0))
        kill(host)
        stopping.set()
        writer.join()
        host, lock = serves(folder)
        served += lock is not None
    kept = 0
    if lock is not None:
        for key, value in answered.items():
            read = curl(folder, lock, "/data-store/v1/install-settings/" + key)[1]
            # A write cut by the kill may have reached the file after all.
            kept += read == value or read == pending.get(key)
    stop(host)
    left = [n for n in os.listdir(folder) if n.startswith(SETTINGS + ".") and n.endswith(".tmp")]
    print("settings: %d rounds, %d next starts served, %d of %d values answered 204 kept, "
          "%d save files left" % (args.rounds, served, kept, len(answered), len(left)), flush=True)


def update_install(args, name):
    folder = os.path.join(args.work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "Config"))
    shutil.copy(args.host, os.path.join(folder, "VantorClient.exe"))
    with open(os.path.join(folder, "system.yaml"), "w") as out:
        out.write(args.update_yaml)
    with open(os.path.join(folder, "Install.yaml"), "w") as out:
        out.write("install: {patcher: {client_patcher_available: true, client_migrated: true}}\n")
    return folder


def run_update(folder, url):
    return subprocess.run([os.path.join(folder, "VantorClient.exe"), "--self-update-url=" + url,
                           "--headless"], cwd=folder, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=300).returncode


def matches_release(folder, tree):
    """True when folder holds every file of the release tree, byte for byte."""
    for root, _, names in os.walk(tree):
        for name in names:
            path = os.path.relpath(os.path.join(root, name), tree)
            mine = os.path.join(folder, path)
            if not os.path.isfile(mine) or not filecmp.cmp(mine, os.path.join(tree, path),
                                                           shallow=False):
                return False
    return True


def self_update(args):
    folder = update_install(args, "update-calibrate")
    start = time.monotonic()
    if run_update(folder, args.url) != 0 or not matches_release(folder, args.tree):
        sys.exit("the self-update failed with room")
    window = time.monotonic() - start
    whole = finished = 0
    for round_ in range(args.rounds):
        folder = update_install(args, "update-%d" % round_)
        host = subprocess.Popen([os.path.join(folder, "VantorClient.exe"),
                                 "--self-update-url=" + args.url, "--headless"], cwd=folder,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(random.uniform(0, window))
        kill(host)
        program = os.path.join(folder, "VantorClient.exe")
        if (os.access(program, os.X_OK) and
                (filecmp.cmp(program, args.host, shallow=False) or
                 filecmp.cmp(program, args.new_program, shallow=False))):
            whole += 1
            finished += run_update(folder, args.url) == 0 and matches_release(folder, args.tree)
    print("self-update: %d rounds (kills within the first %.2f s), %d left a whole program, "
          "%d next self-updates finished" % (args.rounds, window, whole, finished), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--install", required=True, help="the bundled installation folder")
    parser.add_argument("--work", required=True)
    parser.add_argument("--url", required=True, help="the release's manifest")
    parser.add_argument("--update-yaml", required=True, help="system.yaml of an update install")
    parser.add_argument("--new-program", required=True, help="the release's VantorClient.exe")
    parser.add_argument("--tree", required=True, help="the release's files")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--phases", default="first-start,settings,self-update")
    args = parser.parse_args()
    with open(args.update_yaml) as f:
        args.update_yaml = f.read()
    phases = {"first-start": first_start, "settings": settings, "self-update": self_update}
    for phase in args.phases.split(","):
        phases[phase](args)


if __name__ == "__main__":
    main()
