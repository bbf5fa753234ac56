"""The running host as its lockfile names it: the line's pieces, and a curl
of the local API with the password the line holds."""
import os
import subprocess


def read_lock(folder):
    """The lockfile's pieces (name, pid, port, password, protocol), or None
    when there is none or it names no port yet."""
    try:
        with open(os.path.join(folder, "lockfile")) as f:
            pieces = f.readline().strip().split(":")
    except OSError:
        return None
    return pieces if len(pieces) == 5 and pieces[2] not in ("", "0") else None


def curl(folder, lock, path, *extra):
    """(status, body) of path asked of the host that lock names."""
    run = subprocess.run(
        ["curl", "-sS", "--max-time", "20", "--cacert", os.path.join(folder, "localapi/ca.pem"),
         "-u", "kest:" + lock[3], "-w", "\n%{http_code}", *extra,
         "https://127.0.0.1:%s%s" % (lock[2], path)],
        capture_output=True, text=True, timeout=30)
    body, _, status = run.stdout.rpartition("\n")
    return status, body
