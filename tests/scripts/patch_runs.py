#!/usr/bin/python3
"""Shared pieces of the scripts that drive patchctl against the nginx
fixture (tests/scripts/nginx_cdn.py) with releases of the test release
builder (tests/scripts/release_builder.py): key pairs, release trees and
their builds, the fixture with its access log, patchctl runs read line by
line (and killed on a chosen line), and the mapping of logged Ranges back
to the chunks they carry.
"""
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
SCHEMA = os.path.join(SOURCE, "patcher", "manifest", "ManifestSchema.fbs")
PYTHON = "/usr/bin/python3"
MiB = 1024 * 1024
KiB = 1024
RUN_HEADER = "X-Kest-Run"


class Failed(Exception):
    """A check that did not hold; the message says which."""


def check(condition, message):
    if not condition:
        raise Failed(message)


def make_keys(work):
    """An RSA pair for signing: (private PEM, public PEM)."""
    private, public = os.path.join(work, "key.pem"), os.path.join(work, "pub.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", private], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", private, "-pubout", "-out", public],
                   check=True, capture_output=True)
    return private, public


# --- Release trees -----------------------------------------------------------

WORDS = ("patch release chunk bundle slice install verify repair seed manifest the of and to in "
         "a is that for it as with was on be by at this from or have an they which one you were "
         "all there when up use word how said each she do time if will way about many then them "
         "write would like so these her long make thing see him two has look more day could go "
         "come did number sound no most people my over know water than call first who may down "
         "side been now find any new work part take get place made live where after back little "
         "only round man year came show every good me give our under name very through just form "
         "sentence great think say help low line differ turn cause much mean before move right "
         "boy old too same tell does set three want air well also play small end put home read "
         "hand port large spell add even land here must big high such follow act why ask men").split()


def random_data(seed, size):
    return random.Random(seed).randbytes(size)


def text_data(seed, size):
    rng = random.Random(seed)
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choices(WORDS, k=rng.randint(4, 16))) + "\n"
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


def zero_data(seed, size):
    return bytes(size)


KINDS = {"random": random_data, "text": text_data, "zeros": zero_data}


def write_file(tree, path, data, executable=False):
    full = os.path.join(tree, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
    os.chmod(full, 0o755 if executable else 0o644)


def write_link(tree, path, target):
    full = os.path.join(tree, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    os.symlink(target, full)


def description_of(entries, sets):
    """The builder's description of `entries` (dicts with path, type,
    chunking, executable, symlink) under the chunking sets `sets`."""
    files = []
    for entry in entries:
        item = {"path": entry["path"], "type": entry.get("type", 0), "chunking": entry.get("chunking", 0)}
        if entry.get("symlink"):
            item["symlink"] = entry["symlink"]
        else:
            item["content_defined"] = entry.get("type", 0) == 0
        if entry.get("executable"):
            item["executable"] = True
        files.append(item)
    return {"chunking_parameter_sets": sets, "files": files}


def build_release(tree, description, out, key, work, name, chunks_per_bundle):
    """Builds the release of `tree` into `out`; returns (release id, layout)."""
    desc_path = os.path.join(work, name + ".desc.json")
    layout_path = os.path.join(work, name + ".layout.json")
    with open(desc_path, "w") as f:
        json.dump(description, f)
    argv = [PYTHON, os.path.join(HERE, "release_builder.py"), "build", "--tree", tree,
            "--description", desc_path, "--out", out, "--schema", SCHEMA,
            "--layout", layout_path, "--chunks-per-bundle", str(chunks_per_bundle)]
    if key:
        argv += ["--key", key]
    built = subprocess.run(argv, check=True, capture_output=True, text=True).stdout.split()
    with open(layout_path) as f:
        layout = json.load(f)
    layout["release_id"] = built[0]
    layout["compressed_total"] = int(built[1])
    return built[0], layout


class RangeMap:
    """Chunk ids by bundle URI and offset, from builder layouts."""

    def __init__(self, *layouts):
        self.bundles = {}  # uri -> sorted [(offset, end, id)]
        for layout in layouts:
            for bundle in layout["bundles"]:
                uri = "/bundles/%s.bundle" % bundle["id"]
                self.bundles[uri] = sorted((c["offset"], c["offset"] + c["compressed_size"], int(c["id"], 16))
                                           for c in bundle["chunks"])

    def chunks(self, uri, range_header):
        """The ids of the chunks that a Range header on `uri` touches."""
        entries = self.bundles.get(uri.split("?")[0])
        value = range_header.strip('"')
        if entries is None or not value.startswith("bytes="):
            return set()
        ids = set()
        for part in value[6:].split(","):
            first, _, last = part.strip().partition("-")
            if not first:
                continue  # a suffix range is never asked for chunks
            start, stop = int(first), int(last) + 1 if last else 1 << 62
            for offset, end, cid in entries:
                if offset < stop and end > start:
                    ids.add(cid)
        return ids


def file_chunks(layout):
    """path -> [(offset, size, id)] of a layout."""
    return {f["path"]: [(c["offset"], c["size"], int(c["id"], 16)) for c in f["chunks"]] for f in layout["files"]}


# --- The content server ------------------------------------------------------

class Cdn:
    """nginx_cdn.py on a root, logging the run header with each request."""

    def __init__(self, work, root, limit_rate=None, location_limits=(), tls=False):
        argv = [PYTHON, os.path.join(HERE, "nginx_cdn.py"), "--work", work, "--root", root,
                "--log-header", RUN_HEADER] + (["--tls"] if tls else [])
        self.scheme = "https" if tls else "http"
        if limit_rate:
            argv += ["--limit-rate", limit_rate]
        for limit in location_limits:
            argv += ["--location-limit", limit]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        self.values = {}
        deadline = time.monotonic() + 30
        while "PORT" not in self.values:
            check(time.monotonic() < deadline, "nginx did not start")
            line = self.proc.stdout.readline()
            check(line, "nginx did not start; see %s/error.log" % work)
            key, _, value = line.strip().partition(" ")
            self.values[key] = value
        self.port = int(self.values["PORT"])
        self.access_log = self.values["ACCESS_LOG"]

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def requests(self):
        """The logged requests: dicts of uri, status, range and run."""
        out = []
        if not os.path.exists(self.access_log):
            return out
        with open(self.access_log) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 7:
                    continue
                out.append({"uri": parts[1], "status": parts[2], "bytes": int(parts[3]),
                            "range": parts[4], "run": parts[6]})
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def fetched_by_run(cdn, ranges):
    """run number -> the ids of the chunks its bundle requests touched."""
    out = {}
    for request in cdn.requests():
        ids = ranges.chunks(request["uri"], request["range"])
        if request["run"].isdigit():
            out.setdefault(int(request["run"]), set()).update(ids)
    return out


# --- patchctl runs -----------------------------------------------------------

def event_of(line):
    return line.get("fields", {}).get("event_str", "")


def message_of(line):
    return line.get("message", "")


class Run:
    """One patchctl process whose standard output is read as JSON lines."""

    def __init__(self, argv, env, stderr_path):
        self.argv = argv
        self.stderr = open(stderr_path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        self.fd = self.proc.stdout.fileno()
        self.pending = b""
        self.lines = []
        self.eof = False
        self.ended = None

    def _fill(self, deadline):
        """Reads what is there (waiting until `deadline`); False at the end."""
        if self.eof:
            return False
        wait = max(0.0, deadline - time.monotonic())
        ready, _, _ = select.select([self.fd], [], [], wait)
        if not ready:
            return True
        data = os.read(self.fd, 1 << 16)
        if not data:
            self.eof = True
            if self.pending:
                self._add(self.pending)
                self.pending = b""
            return False
        self.pending += data
        *complete, self.pending = self.pending.split(b"\n")
        for raw in complete:
            self._add(raw)
        return True

    def _add(self, raw):
        try:
            line = json.loads(raw)
            if not isinstance(line, dict):
                line = {"text": raw.decode(errors="replace")}
        except ValueError:
            line = {"text": raw.decode(errors="replace")}
        line["_at"] = time.monotonic() - self.started
        self.lines.append(line)

    def wait_for(self, predicate, timeout):
        """The first line (from the start) for which predicate(line) holds,
        read within `timeout` seconds, or None (also when the run ends)."""
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            while seen < len(self.lines):
                line = self.lines[seen]
                seen += 1
                if predicate(line):
                    return line
            if time.monotonic() >= deadline:
                return None
            if not self._fill(deadline) and seen == len(self.lines):
                return None

    def kill(self):
        """SIGKILL now; reads what the process wrote before it died; its
        exit status."""
        try:
            os.kill(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return self.finish(30)

    def finish(self, timeout):
        deadline = time.monotonic() + timeout
        while self._fill(deadline):
            if time.monotonic() >= deadline:
                self.proc.kill()
                self.proc.wait()
                raise Failed("patchctl did not end within %d s: %s" % (timeout, " ".join(self.argv)))
        self.ended = self.proc.wait(timeout=max(1, deadline - time.monotonic()))
        self.duration = time.monotonic() - self.started
        self.stderr.close()
        return self.ended

    def messages(self):
        return [message_of(line) for line in self.lines]

    def tail(self, count=8):
        return "\n".join(json.dumps({k: v for k, v in line.items() if k != "_at"})
                         for line in self.lines[-count:])


def copy_tree(source, target):
    """A copy with modes, times and links (cp -a)."""
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["cp", "-a", source, target], check=True)


def empty_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def log(*parts):
    print(*parts, flush=True, file=sys.stderr)


def end_of_runs(work, failures, keep):
    """Logs how the scenarios ended and removes `work` when all of them
    passed and it is not to be kept; the exit status."""
    if not failures and not keep:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        log("%d failed: %s; work folder kept: %s" % (len(failures), ", ".join(failures), work))
    else:
        log("all passed")
    return 1 if failures else 0
