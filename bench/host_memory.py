"""Hostile local clients against a running host, one case a run, with the
host's resident memory sampled from /proc/PID/status every 50 ms: idle (before
the case), after the case's setup, and the peak while it runs.

usage: host_memory.py --port P --password PW --ca CA_FILE --pid PID --case NAME
                      [--rss-limit-mib N]
       host_memory.py --stalled-collector   (prints its port; accepts and never
                                             reads until ended)

Cases (bench/host_memory.sh lists them): batch-msgpack, batch-texts,
batch-large, batch-yaml, events, withheld, slow-reader, h2-readers,
partly-sent/h2, partly-sent/h2-trickle, partly-sent/h1, partly-sent/ws,
bare-flood, dribbling, request-trees/msgpack, request-trees/yaml,
request-trees/batch, alias-batch, waiting-results, h2-strangers,
h2-bodies/gets, h2-bodies/alone, h2-bodies/declared, h2-bodies/stalled,
common-data/6000, common-data/20000, common-data/bound, caller-names, caller-names/bound, trace-modules,
trace-modules/bound, h1-heads, h1-bodies/stranger, h1-bodies/password,
ws-bodies, held-heads, perf-samples, cookie-jar, trace-file, refusal-log,
remote-log, telemetry-stalled, all-rows. Prints "name: value" lines. A host
past the RSS limit (HOST_MEMORY_RSS_LIMIT_MIB, default 8192) is killed and
the case cut short.
Every socket, process and wait is bounded; loopback only."""

import argparse
import base64
import collections
import http.client
import json
import multiprocessing
import os
import re
import select
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time

import hpack
import msgpack
import yaml

MIB = 1 << 20
SETTINGS = "/data-store/v1/install-settings/"
TIMEOUT = 30.0
# The answer formats --answer-format names, by their media types.
ANSWER_FORMATS = {"json": "application/json", "yaml": "application/x-yaml",
                  "msgpack": "application/x-msgpack"}
# The media type the answer cases ask for (--answer-format); None: each
# case's own.
ACCEPT = None


class Rss:
    """Samples the host's VmRSS every 50 ms on a thread of its own, and kills
    the host (SIGKILL) once it passes limit bytes."""

    def __init__(self, pid, limit):
        self.pid = pid
        self.limit = limit
        self.killed_at = 0
        self.idle = self.now()
        self.peak = self.idle
        self.peak_at = 0.0
        self.start = time.monotonic()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def now(self):
        try:
            with open("/proc/%d/status" % self.pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return 0

    def run(self):
        while not self.done.wait(0.05):
            value = self.now()
            if value > self.peak:
                self.peak, self.peak_at = value, time.monotonic() - self.start
            if value > self.limit and not self.killed_at:
                self.killed_at = value
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except OSError:
                    pass

    def reset_peak(self):
        """Starts the peak anew (after a setup whose own peak is not the case's)."""
        self.peak, self.peak_at, self.start = self.now(), 0.0, time.monotonic()

    def stop(self):
        self.done.set()
        self.thread.join()


def mib(value):
    return "%.0f MiB" % (value / MIB)


# Put before every line a case prints (all-rows: the case's name).
PREFIX = ""


def say(name, value):
    print("%s%s: %s" % (PREFIX, name, value), flush=True)


class Host:
    def __init__(self, args):
        self.port = args.port
        self.password = args.password
        self.ca = args.ca
        self.auth = "Basic " + base64.b64encode(("kest:" + args.password).encode()).decode()
        self.rss = Rss(args.pid, args.rss_limit_mib * MIB)

    def context(self, protocol):
        ctx = ssl.create_default_context(cafile=self.ca)
        ctx.set_alpn_protocols([protocol])
        return ctx

    def https(self):
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=TIMEOUT,
                                           context=self.context("http/1.1"))

    def request(self, conn, method, path, body=None, content_type="application/json"):
        headers = {"Authorization": self.auth}
        if ACCEPT:
            headers["Accept"] = ACCEPT
        if body is not None:
            headers["Content-Type"] = content_type
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()

    def tls_socket(self, protocol, receive_buffer):
        """A TLS connection whose receive buffer is set before it connects."""
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        raw.settimeout(TIMEOUT)
        raw.connect(("127.0.0.1", self.port))
        return self.context(protocol).wrap_socket(raw, server_hostname="127.0.0.1")

    def curl(self):
        accept = ["-H", "Accept: " + ACCEPT] if ACCEPT else []
        return ["curl", "-sS", "--cacert", self.ca, "-u", "kest:" + self.password] + accept

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)


def post_all(host, items):
    """POSTs (path, body) pairs on one connection; every answer must be 204."""
    conn = host.https()
    for path, body in items:
        status, answer = host.request(conn, "POST", path, body)
        if status != 204:
            raise SystemExit("POST %s answered %d: %r" % (path, status, answer[:300]))
    conn.close()


def ones(count, digit=lambda i: 1):
    return ("[" + ",".join(str(digit(i)) for i in range(count)) + "]").encode()


def count_items(items):
    """Results and error items of a batch answer, and the error messages."""
    results = sum(1 for item in items if isinstance(item, dict) and "result" in item)
    errors = collections.Counter("%s (%s)" % (item["error"].get("message"),
                                              str(item["error"].get("data"))[:80])
                                 for item in items
                                 if isinstance(item, dict) and isinstance(item.get("error"), dict))
    return results, errors


def read_answer(answer, read):
    """A batch answer's items: read(answer), in the format of the batch's
    body, which the host answers in; else as ACCEPT's format when set."""
    try:
        return read(answer)
    except Exception:
        if ACCEPT == ANSWER_FORMATS["msgpack"]:
            return msgpack.unpackb(answer, raw=False, unicode_errors="surrogateescape")
        if ACCEPT == ANSWER_FORMATS["yaml"]:
            return yaml.load(answer, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
        if ACCEPT == ANSWER_FORMATS["json"]:
            return json.loads(answer)
        raise


def report_batch(host, status, answer, seconds, items):
    say("answer status", status)
    say("answer bytes", len(answer))
    say("answer time", "%.2f s" % seconds)
    if items is None:
        say("answer head", answer[:300])
    else:
        results, errors = count_items(items)
        say("items", len(items))
        say("results", results)
        say("error items", sum(errors.values()))
        for message, count in errors.items():
            say("  error", "%d x %s" % (count, message))


def batch_msgpack(host):
    # Ten values of 32,000 ones (64,001 bytes each), then one MessagePack
    # batch of 250 GETs of their parent.
    post_all(host, [(SETTINGS + "t/k%d" % k, ones(32000)) for k in range(10)])
    say("rss after setup", mib(host.rss.now()))
    calls = [{"jsonrpc": "2.0", "method": "GET " + SETTINGS + "t", "id": i} for i in range(250)]
    body = msgpack.packb(calls)
    say("batch body bytes", len(body))
    host.rss.reset_peak()
    conn = host.https()
    conn.timeout = 120
    start = time.monotonic()
    status, answer = host.request(conn, "POST", "/", body, "application/x-msgpack")
    seconds = time.monotonic() - start
    items = None
    if status == 200:
        items = read_answer(answer, lambda answer: msgpack.unpackb(
            answer, raw=False, unicode_errors="surrogateescape"))
    report_batch(host, status, answer, seconds, items)


def cookie(i, fill=b"\xff" * 3990):
    value = fill + str(i).encode()
    return (b'{"url":"https://jar.test/","name":"c%d","value":"' % i + value +
            b'","domain":"jar.test","path":"/"}')


def batch_yaml(host):
    # 1,000 cookies of 3,990 bytes of 0xFF and a number, 15 a POST, then a
    # YAML batch of 248 GETs of the jar.
    posts = []
    for first in range(0, 1000, 15):
        cookies = [cookie(i) for i in range(first, min(first + 15, 1000))]
        posts.append(("/cookie-jar/v1/cookies", b"[" + b",".join(cookies) + b"]"))
    post_all(host, posts)
    say("rss after setup", mib(host.rss.now()))
    batch_yaml_batch(host)


def batch_yaml_batch(host):
    """A YAML batch of 248 GETs of the jar."""
    body = "---\n" + "".join("- {jsonrpc: '2.0', method: 'GET /cookie-jar/v1/cookies', id: %d}\n" % i
                             for i in range(248))
    host.rss.reset_peak()
    conn = host.https()
    conn.timeout = 180
    start = time.monotonic()
    status, answer = host.request(conn, "POST", "/", body.encode(), "application/x-yaml")
    seconds = time.monotonic() - start
    items = None
    if status == 200:
        items = read_answer(answer, lambda answer: yaml.load(
            answer, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader)))
    report_batch(host, status, answer, seconds, items)


def batch_texts(host):
    # 32 values of 6,500 distinct 6-character texts (unique across values),
    # then a JSON batch of 100 GETs of their parent and a MessagePack one of
    # 40, each on a connection of its own.
    posts = []
    for k in range(32):
        texts = ",".join('"%06x"' % (k * 6500 + i) for i in range(6500))
        posts.append((SETTINGS + "s/k%d" % k, ("[" + texts + "]").encode()))
    post_all(host, posts)
    say("rss after setup", mib(host.rss.now()))
    calls = [{"jsonrpc": "2.0", "method": "GET " + SETTINGS + "s", "id": i} for i in range(100)]
    for name, body, kind, read in (
            ("JSON batch of 100", json.dumps(calls).encode(), "application/json", json.loads),
            ("MessagePack batch of 40", msgpack.packb(calls[:40]), "application/x-msgpack",
             lambda answer: msgpack.unpackb(answer, raw=False))):
        say("case", "%s, %d bytes" % (name, len(body)))
        host.rss.reset_peak()
        conn = host.https()
        conn.timeout = 300
        start = time.monotonic()
        status, answer = host.request(conn, "POST", "/", body, kind)
        seconds = time.monotonic() - start
        conn.close()
        report_batch(host, status, answer, seconds,
                     read_answer(answer, read) if status == 200 else None)
        say("rss peak of the batch", mib(host.rss.peak))
        say("rss after the batch", mib(host.rss.now()))


def batch_large(host):
    # A JSON batch of 8 GETs of the 8 MB answer (a 64.6 MB answer), three
    # times, while another connection asks a small GET every 50 ms.
    fill_big(host)
    say("rss after setup", mib(host.rss.now()))
    calls = [{"jsonrpc": "2.0", "method": "GET " + SETTINGS + "big", "id": i} for i in range(8)]
    body = json.dumps(calls).encode()
    done = threading.Event()
    waits = []

    def small_gets():
        conn = host.https()
        while not done.is_set():
            start = time.monotonic()
            status, _ = host.request(conn, "GET", "/kestclient/app-port")
            waits.append(time.monotonic() - start)
            if status != 200:
                say("small GET status", status)
            time.sleep(0.05)
        conn.close()

    thread = threading.Thread(target=small_gets)
    thread.start()
    try:
        for run in range(3):
            conn = host.https()
            conn.timeout = 300
            start = time.monotonic()
            status, answer = host.request(conn, "POST", "/", body)
            seconds = time.monotonic() - start
            conn.close()
            say("batch %d" % run, "%d, %d bytes in %.2f s" % (status, len(answer), seconds))
    finally:
        done.set()
        thread.join()
    say("small GETs", "%d, worst wait %.3f s, median %.3f s" %
        (len(waits), max(waits), sorted(waits)[len(waits) // 2]))


# --- WebSocket (WAMP) never-readers

def ws_frame(opcode, payload, fin=True, declared=None):
    """A masked frame; with `declared` its head announces that many payload
    bytes whatever payload holds (a frame cut short)."""
    mask = os.urandom(4)
    n = len(payload) if declared is None else declared
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    size = len(payload)
    keys = (mask * (size // 4 + 1))[:size]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big")).to_bytes(size, "big")
    return head + mask + masked


def ws_read_message(sock, buffer):
    """One message's payload (frames unmasked, no fragments), and the rest."""
    while True:
        if len(buffer) >= 2:
            n, at = buffer[1] & 0x7F, 2
            if n == 126:
                n, at = (struct.unpack(">H", buffer[2:4])[0], 4) if len(buffer) >= 4 else (None, 0)
            elif n == 127:
                n, at = (struct.unpack(">Q", buffer[2:10])[0], 10) if len(buffer) >= 10 else (None, 0)
            if n is not None and len(buffer) >= at + n:
                return buffer[at:at + n], buffer[at + n:]
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("WebSocket closed")
        buffer += chunk


def wamp_subscriber(host):
    """A subscriber of OnJsonApiEvent in MessagePack that reads nothing more."""
    sock, welcome, rest = wamp_upgrade(host, host.tls_socket("http/1.1", 4096))
    sock.sendall(ws_frame(1, b'[2,"c","Subscribe","OnJsonApiEvent",3]'))
    answer, rest = ws_read_message(sock, rest)
    return sock, welcome, answer


def read_head(sock, error):
    """Reads sock to the end of an HTTP head (raises error if it closes
    first); the head and the bytes read past it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise error
        data += chunk
    return data.split(b"\r\n\r\n", 1)


def wamp_upgrade(host, sock):
    """The WebSocket upgrade ("wamp", with the password) on sock; sock, the
    WELCOME message and the bytes read past it."""
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Protocol: wamp\r\nOrigin: https://127.0.0.1:%d\r\n"
                  "Authorization: %s\r\n\r\n" % (host.port, key, host.port, host.auth)).encode())
    head, rest = read_head(sock, SystemExit("upgrade refused"))
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise SystemExit("upgrade answered %r" % head[:200])
    welcome, rest = ws_read_message(sock, rest)
    return sock, welcome, rest


def events(host, post=None, count=1200, hold=3):
    """Four never-reading subscribers, then `count` POSTs that fire events:
    post(n) gives POST n's (path, body); by default settings values of
    32,000 small integers. The subscribers close `hold` s after."""
    if post is None:
        body = ones(32000, lambda i: i % 10)

        def post(n):
            return SETTINGS + ("ev/a" if n % 2 == 0 else "ev/b"), body
    subscribers = [wamp_subscriber(host) for _ in range(4)]
    say("subscribe answer", subscribers[0][2][:60])
    host.rss.reset_peak()
    start = time.monotonic()
    conn = host.https()
    for n in range(count):
        path, body = post(n)
        status, answer = host.request(conn, "POST", path, body)
        if status != 204:
            say("post %d" % n, "%d %r" % (status, answer[:200]))
            break
    say("posts", "%d of %d bytes in %.1f s" % (count, len(body), time.monotonic() - start))
    time.sleep(hold)
    say("rss with the queues held", mib(host.rss.now()))
    for sock, _, _ in subscribers:
        sock.close()


# --- The 8 MB answer

def fill_big(host, values=124):
    """Settings under big/ whose GET answers about 8 MB of JSON: 124 texts of
    10,800 BEL characters, each 64,802 bytes of JSON ("\\u0007" a
    character) and 21,600 in the settings file ("\\a"), which holds 4 MiB."""
    text = ('"' + "\\u0007" * 10800 + '"').encode()
    post_all(host, [(SETTINGS + "big/k%03d" % k, text) for k in range(values)])
    conn = host.https()
    start = time.monotonic()
    status, answer = host.request(conn, "GET", SETTINGS + "big")
    say("big answer", "%d, %d bytes in %.2f s" % (status, len(answer), time.monotonic() - start))
    conn.close()
    return len(answer)


H2_SETTINGS_FRAME_WINDOW = 2 ** 31 - 1


def h2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def h2_never_reader(host, path, streams):
    """An HTTP/2 connection (TLS, receive buffer 4096) that opens its windows,
    asks for path on several streams and never reads."""
    sock = host.tls_socket("h2", 4096)
    encoder = hpack.Encoder()
    settings = struct.pack(">HI", 4, H2_SETTINGS_FRAME_WINDOW)
    frames = [b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", h2_frame(4, 0, 0, settings),
              h2_frame(8, 0, 0, struct.pack(">I", H2_SETTINGS_FRAME_WINDOW - 65535))]
    for i in range(streams):
        block = encoder.encode([(":method", "GET"), (":scheme", "https"), (":path", path),
                                (":authority", "127.0.0.1:%d" % host.port),
                                ("authorization", host.auth)] +
                               ([("accept", ACCEPT)] if ACCEPT else []))
        frames.append(h2_frame(1, 0x5, 1 + 2 * i, block))
    sock.sendall(b"".join(frames))
    return sock


def h1_never_reader(host, path):
    sock = host.tls_socket("http/1.1", 4096)
    accept = "Accept: %s\r\n" % ACCEPT if ACCEPT else ""
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n%s\r\n"
                  % (path, host.port, host.auth, accept)).encode())
    return sock


def withheld(host):
    size = fill_big(host)
    host.rss.reset_peak()
    path = SETTINGS + "big"
    peers = [h1_never_reader(host, path) for _ in range(20)]
    peers += [h2_never_reader(host, path, 8) for _ in range(40)]
    time.sleep(3)
    say("rss with the never-readers", mib(host.rss.now()))
    start = time.monotonic()
    done = subprocess.run(host.curl() + ["--http1.1", "--max-time", "90", "-o", "/dev/null", "-w",
                                         "%{http_code} %{size_download} %{time_starttransfer}",
                                         host.url(path)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120, check=False)
    seconds = time.monotonic() - start
    code, size_download, first_byte = (done.stdout.decode().split()[-3:] + ["", "", ""])[:3]
    say("honest GET", "exit %d, status %s, %s of %d bytes, first byte at %s s, ended at %.2f s (%s)"
        % (done.returncode, code, size_download, size, first_byte, seconds,
           done.stdout.decode().strip().splitlines()[0] if done.returncode else "whole"))
    for peer in peers:
        peer.close()


def slow_reader(host, seconds=150):
    size = fill_big(host)
    host.rss.reset_peak()
    sock = host.tls_socket("http/1.1", 32768)
    sock.sendall(("GET %sbig HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n\r\n"
                  % (SETTINGS, host.port, host.auth)).encode())
    start = time.monotonic()
    taken, ended, why = 0, None, ""
    step = 0
    while time.monotonic() - start < seconds:
        want = 16384
        try:
            while want > 0:
                chunk = sock.recv(want)
                if not chunk:
                    raise ConnectionError("closed by the host")
                want -= len(chunk)
                taken += len(chunk)
        except (OSError, ssl.SSLError) as error:
            ended, why = time.monotonic() - start, str(error) or type(error).__name__
            break
        step += 1
        time.sleep(max(0.0, start + 2 * step - time.monotonic()))
    if ended is None:
        say("reader at %d s" % seconds, "connected, %d of %d bytes taken" % (taken, size))
    else:
        say("reader", "ended at %.1f s (%s) after %d of %d bytes" % (ended, why, taken, size))
    sock.close()


def h2_readers(host, connections=61, streams=8, seconds=100):
    size = fill_big(host)
    host.rss.reset_peak()
    url = host.url(SETTINGS + "big")
    command = host.curl() + ["--http2", "--limit-rate", "100K", "--parallel", "--parallel-max",
                             str(streams), "--max-time", str(seconds)]
    for _ in range(streams):
        command += ["-o", "/dev/null", "-w",
                    "%{http_code} %{size_download} %{time_total} %{exitcode} %{num_connects}\\n",
                    url]
    start = time.monotonic()
    procs = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
             for _ in range(connections)]
    rows = []
    for proc in procs:
        out, _ = proc.communicate(timeout=seconds + 30)
        rows += [line.split() for line in out.decode().splitlines() if line.strip()]
    say("transfers", "%d in %.1f s" % (len(rows), time.monotonic() - start))
    whole = [r for r in rows if r[0] == "200" and int(r[1]) == size and r[3] == "0"]
    say("whole answers", "%d of %d" % (len(whole), connections * streams))
    failed = collections.Counter((r[0], r[3]) for r in rows if r not in whole)
    for (code, exitcode), count in sorted(failed.items()):
        times = sorted(float(r[2]) for r in rows if r not in whole and (r[0], r[3]) == (code, exitcode))
        say("  not whole", "%d x status %s curl exit %s, at %.1f-%.1f s"
            % (count, code, exitcode, times[0], times[-1]))
    connects = sum(int(r[4]) for r in rows)
    say("connections made", connects)
    if whole:
        times = sorted(float(r[2]) for r in whole)
        say("whole answer times", "%.1f-%.1f s" % (times[0], times[-1]))


# --- Bare connections at the connection cap

def bare_flooder(port, keep, stop, opened, closed_by_host, failures, seconds):
    """Opens plain TCP connections to the host as fast as it can, sends
    nothing, keeps the newest `keep` open and closes the oldest as new ones
    come, until `stop` is set or `seconds` pass; adds its counts to the shared
    values."""
    held = collections.deque()
    count = gone = failed = 0
    end = time.monotonic() + seconds
    while not stop.is_set() and time.monotonic() < end:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(2.0)
        try:
            sock.connect(("127.0.0.1", port))
        except OSError:
            sock.close()
            failed += 1
            continue
        count += 1
        held.append(sock)
        while len(held) > keep:
            gone += closed_by_peer(held.popleft())
    for sock in held:
        gone += closed_by_peer(sock)
    with opened.get_lock():
        opened.value += count
    with closed_by_host.get_lock():
        closed_by_host.value += gone
    with failures.get_lock():
        failures.value += failed


def closed_by_peer(sock):
    """Closes sock; 1 if the host had closed (or reset) it first."""
    try:
        sock.setblocking(False)
        gone = sock.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        gone = False
    except OSError:
        gone = True
    sock.close()
    return int(gone)


def authorized_try(host, max_time):
    """One authorized curl GET on a new connection, at most max_time s; the
    row (curl exit, status, seconds, message)."""
    begun = time.monotonic()
    done = subprocess.run(host.curl() + ["--max-time", str(max_time), "-o", "/dev/null",
                                         "-w", "%{http_code}",
                                         host.url("/kestclient/app-port")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=30, check=False)
    return (done.returncode, done.stdout.decode().strip(),
            time.monotonic() - begun, done.stderr.decode().strip())


def authorized_tries(host, tries):
    """tries authorized curl GETs one after another, each on a new connection
    and at most 10 s; the rows (curl exit, status, seconds, message)."""
    return [authorized_try(host, 10) for _ in range(tries)]


def tries_until(host, end):
    """Authorized curl GETs on new connections every 0.5 s (each at most 5 s)
    until end (monotonic); the rows as authorized_tries gives them."""
    rows = []
    while time.monotonic() < end:
        begun = time.monotonic()
        rows.append(authorized_try(host, 5))
        time.sleep(max(0.0, 0.5 - (time.monotonic() - begun)))
    return rows


def report_tries(rows):
    answered = [row for row in rows if row[0] == 0 and row[1] == "200"]
    say("answered", "%d of %d" % (len(answered), len(rows)))
    failed = collections.Counter((row[0], row[1]) for row in rows if row not in answered)
    for (code, status), count in sorted(failed.items()):
        sample = next(row[3] for row in rows if (row[0], row[1]) == (code, status))
        say("  not answered", "%d x curl exit %d, status %s (%s)"
            % (count, code, status, sample.splitlines()[0] if sample else "no message"))
    times = sorted(row[2] for row in rows)
    say("GET times", "median %.3f s, worst %.3f s" % (times[len(times) // 2], times[-1]))


def run_beside(procs, stop, body):
    """Starts the flooding processes, waits a second for the cap, runs body,
    then stops and joins them (bounded)."""
    for proc in procs:
        proc.start()
    # The cap is reached well within this.
    time.sleep(1.0)
    try:
        return body()
    finally:
        stop.set()
        for proc in procs:
            proc.join(30)
            if proc.is_alive():
                proc.terminate()
                proc.join(5)


def bare_flood(host):
    # 12 processes flooding the host with bare connections (each keeping its
    # newest 50 open) beside 100 authorized curl GETs one after another, each
    # on a new connection; then one process keeping its newest 100 beside 40.
    for floods, keep, tries in ((12, 50, 100), (1, 100, 40)):
        say("case", "%d flooding processes keeping %d each, %d authorized GETs"
            % (floods, keep, tries))
        stop = multiprocessing.Event()
        opened = multiprocessing.Value("q", 0)
        closed_by_host = multiprocessing.Value("q", 0)
        failures = multiprocessing.Value("q", 0)
        procs = [multiprocessing.Process(target=bare_flooder, daemon=True,
                                         args=(host.port, keep, stop, opened, closed_by_host,
                                               failures, 30 + tries * 12))
                 for _ in range(floods)]
        start = time.monotonic()
        rows = run_beside(procs, stop, lambda: authorized_tries(host, tries))
        seconds = time.monotonic() - start
        report_tries(rows)
        say("flood", "%.1f s, %d bare connections opened (%.0f a second), %d closed by the "
            "host first, %d connects failed" % (seconds, opened.value, opened.value / seconds,
                                               closed_by_host.value, failures.value))
        say("load average", " ".join(open("/proc/loadavg").read().split()[:3]))


# --- What requests make on the way in: HTTP/2 peers that POST and never read

H2_REFUSED_STREAM = 7
TREE_ROUTE = SETTINGS + "t/k"


class H2Poster:
    """A TLS HTTP/2 connection (receive buffer 4096) that opens its windows,
    sends one request on several streams and reads nothing until collect()."""

    def __init__(self, host):
        self.host = host
        self.sock = host.tls_socket("h2", 4096)
        self.sock.settimeout(60.0)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buffer = bytearray()
        self.at = 0
        self.streams = []
        # Stream id -> (outcome, status or code, DATA bytes, seconds into collect()).
        self.outcomes = {}
        self.status = {}
        self.data = collections.Counter()
        self.block = b""
        self.goaway = None
        settings = struct.pack(">HI", 4, H2_SETTINGS_FRAME_WINDOW)
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, settings) +
                          h2_frame(8, 0, 0, struct.pack(">I", H2_SETTINGS_FRAME_WINDOW - 65535)))
        # The host's greeting: its SETTINGS, then the connection window it opens.
        seen_settings = seen_window = False
        while not (seen_settings and seen_window):
            frame = self.frame()
            if frame is None:
                raise ConnectionError("closed during the greeting")
            kind, flags, stream, _ = frame
            seen_settings |= kind == 4 and not flags & 1
            seen_window |= kind == 8 and stream == 0
        self.sock.sendall(h2_frame(4, 1, 0, b""))

    def frame(self):
        """The next frame (kind, flags, stream, payload), or None once closed."""
        while True:
            left = len(self.buffer) - self.at
            if left >= 9:
                at = self.at
                length = int.from_bytes(self.buffer[at:at + 3], "big")
                if left >= 9 + length:
                    kind, flags = self.buffer[at + 3], self.buffer[at + 4]
                    stream = struct.unpack_from(">I", self.buffer, at + 5)[0] & 0x7FFFFFFF
                    payload = bytes(self.buffer[at + 9:at + 9 + length])
                    self.at = at + 9 + length
                    return kind, flags, stream, payload
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return None
            if self.at:
                del self.buffer[:self.at]
                self.at = 0
            self.buffer += chunk

    def send(self, method, path, body, content_type, streams, accept=None):
        """The request on `streams` streams; without a body (content_type
        None) each ends with its HEADERS."""
        frames = []
        for i in range(streams):
            stream = 1 + 2 * i
            self.streams.append(stream)
            fields = [(":method", method), (":scheme", "https"), (":path", path),
                      (":authority", "127.0.0.1:%d" % self.host.port),
                      ("authorization", self.host.auth)]
            if accept:
                fields.append(("accept", accept))
            if content_type is None:
                frames.append(h2_frame(1, 0x5, stream, self.encoder.encode(fields)))
                continue
            fields += [("content-type", content_type), ("content-length", str(len(body)))]
            frames.append(h2_frame(1, 0x4, stream, self.encoder.encode(fields)))
            for at in range(0, len(body), 16384):
                last = at + 16384 >= len(body)
                frames.append(h2_frame(0, 0x1 if last else 0, stream, body[at:at + 16384]))
        self.sock.sendall(b"".join(frames))

    def settle(self, stream, outcome, value, start):
        if stream in self.streams and stream not in self.outcomes:
            self.outcomes[stream] = (outcome, value, self.data[stream], time.monotonic() - start)

    def collect(self, deadline):
        """Reads until every stream has an outcome, the host closes or the
        deadline passes; streams without one get theirs here."""
        start = time.monotonic()
        why = "no answer by the deadline"
        try:
            while len(self.outcomes) < len(self.streams):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.sock.settimeout(left)
                frame = self.frame()
                if frame is None:
                    why = "connection closed by the host"
                    break
                kind, flags, stream, payload = frame
                if kind in (0, 1) and flags & 0x8:
                    payload = payload[1:len(payload) - payload[0]]
                if kind == 0:
                    self.data[stream] += len(payload)
                    if flags & 0x1:
                        self.settle(stream, "answered", self.status.get(stream), start)
                elif kind in (1, 9):
                    if kind == 1 and flags & 0x20:
                        payload = payload[5:]
                    self.block += payload
                    if flags & 0x4:
                        headers = dict(self.decoder.decode(self.block))
                        self.block = b""
                        self.status.setdefault(stream, headers.get(":status"))
                    if kind == 1 and flags & 0x1:
                        self.settle(stream, "answered", self.status.get(stream), start)
                elif kind == 3:
                    code = struct.unpack(">I", payload[:4])[0]
                    self.settle(stream, "refused" if code == H2_REFUSED_STREAM else "reset", code,
                                start)
                elif kind == 6 and not flags & 0x1:
                    self.sock.sendall(h2_frame(6, 0x1, 0, payload))
                elif kind == 7:
                    last, code = struct.unpack(">II", payload[:8])
                    self.goaway = (last & 0x7FFFFFFF, code)
                    for other in self.streams:
                        if other > self.goaway[0]:
                            self.settle(other, "refused by GOAWAY", code, start)
        except socket.timeout:
            pass
        except (OSError, ssl.SSLError) as error:
            why = "connection ended: %s" % (type(error).__name__)
        for stream in self.streams:
            self.settle(stream, why, None, start)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class SmallGets:
    """GET /kestclient/app-port every 0.25 s on one HTTP/1.1 connection (opened
    before the case's peers; each GET at most 30 s, then a new connection), on
    a thread of its own."""

    def __init__(self, host, limit=30.0):
        self.host = host
        self.limit = limit
        self.rows = []
        self.done = threading.Event()
        self.start = time.monotonic()
        self.conn = self.connect()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def connect(self):
        conn = self.host.https()
        conn.timeout = self.limit
        conn.connect()
        return conn

    def run(self):
        while not self.done.is_set():
            begun = time.monotonic()
            try:
                if self.conn is None:
                    self.conn = self.connect()
                status, _ = self.host.request(self.conn, "GET", "/kestclient/app-port")
                outcome = str(status)
            except (OSError, http.client.HTTPException) as error:
                outcome = type(error).__name__
                if self.conn is not None:
                    self.conn.close()
                self.conn = None
            self.rows.append((begun - self.start, time.monotonic() - begun, outcome))
            self.done.wait(0.25)

    def report(self):
        self.done.set()
        self.thread.join(self.limit + 5)
        if self.conn is not None:
            self.conn.close()
        rows = self.rows
        if not rows:
            say("small GETs", "none")
            return
        outcomes = collections.Counter(row[2] for row in rows)
        times = sorted(row[1] for row in rows)
        worst = max(rows, key=lambda row: row[1])
        say("small GETs", "%d (%s), median %.3f s, worst %.3f s (asked at %.1f s)"
            % (len(rows), ", ".join("%d x %s" % (n, o) for o, n in sorted(outcomes.items())),
               times[len(times) // 2], worst[1], worst[0]))
        slow = [row for row in rows if row[1] > 1.0]
        if slow:
            say("  GETs over 1 s", "%d, asked at %.1f-%.1f s" % (len(slow), slow[0][0], slow[-1][0]))


def run_in_threads(items, work):
    """work(item) for every item on a thread each; the errors by item."""
    errors = {}

    def one(item):
        try:
            work(item)
        except Exception as error:  # reported, the case goes on
            errors[id(item)] = "%s: %s" % (type(error).__name__, error)

    threads = [threading.Thread(target=one, args=(item,), daemon=True) for item in items]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def h2_posters(host, connections):
    """Up to `connections` H2Posters, fewer when the host refuses one."""
    peers = []
    for _ in range(connections):
        try:
            peers.append(H2Poster(host))
        except (OSError, ssl.SSLError) as error:
            say("connection refused", "%s after %d" % (type(error).__name__, len(peers)))
            break
    return peers


def rss_timeline(host, seconds, every=5):
    """Samples the host's RSS every `every` s for `seconds` s, as one line."""
    start = time.monotonic()
    points = []
    while time.monotonic() - start < seconds:
        time.sleep(min(every, max(0.0, start + seconds - time.monotonic())))
        points.append("%.0f s %s" % (time.monotonic() - start, mib(host.rss.now())))
    return ", ".join(points)


def never_reading_posts(host, path, body, content_type, connections, streams=8, hold=20,
                        read_for=90, after=(3, 10, 20), method="POST", accept=None):
    """connections x streams POSTs of body to path (or GETs: method "GET",
    content_type None) from HTTP/2 peers that read nothing for `hold` s, then
    read for at most `read_for` s, then close; with the host's RSS throughout
    and a small GET every 0.25 s."""
    if content_type is None:
        say("requests", "%d connections x %d streams, %s %s, accept %s"
            % (connections, streams, method, path, accept))
    else:
        say("requests", "%d connections x %d streams, %s %s, %s, %d bytes"
            % (connections, streams, method, path, content_type, len(body)))
    gets = SmallGets(host)
    host.rss.reset_peak()
    start = time.monotonic()
    peers = h2_posters(host, connections)
    errors = run_in_threads(peers, lambda peer: peer.send(method, path, body, content_type,
                                                          streams, accept))
    say("sent", "%d of %d connections in %.1f s%s"
        % (len(peers) - len(errors), connections, time.monotonic() - start,
           "; " + next(iter(errors.values())) if errors else ""))
    say("rss while nobody reads", rss_timeline(host, hold))
    say("rss peak while nobody reads", mib(host.rss.peak))
    host.rss.reset_peak()
    read_start = time.monotonic()
    run_in_threads(peers, lambda peer: peer.collect(read_start + read_for))
    say("rss peak while reading", "%s (%.1f s into reading)"
        % (mib(host.rss.peak), host.rss.peak_at))
    outcomes = collections.Counter()
    sizes = collections.defaultdict(list)
    times = []
    for peer in peers:
        for outcome, value, size, seconds in peer.outcomes.values():
            if outcome == "refused":
                label = "refused (REFUSED_STREAM)"
            elif value is None:
                label = outcome
            elif outcome == "answered":
                label = "answered %s" % value
            else:
                label = "%s (code %d)" % (outcome, value)
            outcomes[label] += 1
            if outcome == "answered":
                sizes[label].append(size)
                times.append(seconds)
    say("streams", "%d in %d connections" % (sum(outcomes.values()), len(peers)))
    for label, count in sorted(outcomes.items()):
        extra = ""
        if sizes.get(label):
            extra = " (%d-%d body bytes)" % (min(sizes[label]), max(sizes[label]))
        say("  " + label, "%d%s" % (count, extra))
    if times:
        say("last answer read", "%.1f s after reading began" % max(times))
    goaways = collections.Counter(peer.goaway[1] for peer in peers if peer.goaway)
    if goaways:
        say("GOAWAY", ", ".join("%d x code %d" % (n, c) for c, n in sorted(goaways.items())))
    for peer in peers:
        peer.close()
    closed = time.monotonic()
    for seconds in after:
        time.sleep(max(0.0, closed + seconds - time.monotonic()))
        say("rss %d s after close" % seconds, mib(host.rss.now()))
    gets.report()
    say("load average", " ".join(open("/proc/loadavg").read().split()[:3]))


def tree_bodies():
    """The three request bodies of request-trees."""
    members = ", ".join("k%041d: 1" % i for i in range(1000))
    msgpack_body = b"\xdd" + struct.pack(">I", 65000) + b"\x80" * 65000
    yaml_body = ("---\na: &a {" + members + "}\n" +
                 "".join("b%d: *a\n" % i for i in range(99))).encode()
    method = "POST " + TREE_ROUTE
    batch_body = ("---\n- {jsonrpc: '2.0', method: %s, params: {data: &a {%s}}, id: 0}\n"
                  % (method, members) +
                  "".join("- {jsonrpc: '2.0', method: %s, params: {data: *a}, id: %d}\n"
                          % (method, i) for i in range(1, 100))).encode()
    return msgpack_body, yaml_body, batch_body


def request_trees_msgpack(host):
    # An array32 of 65,000 empty maps, 65,005 bytes, on 61 x 8 streams.
    body = tree_bodies()[0]
    never_reading_posts(host, TREE_ROUTE, body, "application/x-msgpack", 61)


def request_trees_yaml(host):
    # A map of 1,000 members with 42-character names, then 99 aliases of it
    # (99,099 nodes from 47,793 bytes), on 61 x 8 streams.
    body = tree_bodies()[1]
    never_reading_posts(host, TREE_ROUTE, body, "application/x-yaml", 61)


def request_trees_batch(host):
    # A YAML batch of 100 POSTs of the route: call 0's data is that map
    # (anchored), calls 1-99 alias it; 20 x 8 streams, 16,000 calls.
    body = tree_bodies()[2]
    never_reading_posts(host, "/", body, "application/x-yaml", 20)


def alias_batch(host):
    # A YAML batch of a small GET and 69 calls of one unknown method whose
    # 60,000-character name call 0 anchors and calls 1-68 alias (62,751
    # bytes; alone a 4,149,632-byte answer of 69 -32601 items); 61 x 8
    # streams that read nothing for 45 s.
    name = "no such " + "A" * (60000 - 8)
    lines = ["- {jsonrpc: '2.0', method: 'GET /kestclient/app-port', id: -1}",
             "- {jsonrpc: '2.0', method: &m \"%s\", id: 0}" % name]
    lines += ["- {jsonrpc: '2.0', method: *m, id: %d}" % n for n in range(1, 69)]
    body = ("---\n" + "\n".join(lines) + "\n").encode()
    never_reading_posts(host, "/", body, "application/x-yaml", 61, hold=45)


# Empty maps in a MessagePack array of one settings value: as many as the
# store's bounds let in (a 4 MiB file holds six such values).
EMPTY_MAPS = 43687


def waiting_results(host):
    # The settings file m filled with values of 43,687 empty maps (array32,
    # 43,692 bytes each) until it answers 413, then 61 x 8 streams GET the
    # whole file as JSON, reading nothing for 40 s.
    waiting_results_setup(host)
    waiting_results_load(host, 61)


def waiting_results_yaml(host):
    # The same, the file asked for as YAML.
    waiting_results_setup(host)
    waiting_results_load(host, 61, "application/x-yaml")


def waiting_results_load(host, connections, accept="application/json"):
    never_reading_posts(host, SETTINGS + "m", b"", None, connections, hold=40, method="GET",
                        accept=ACCEPT or accept)


def waiting_results_setup(host):
    body = b"\xdd" + struct.pack(">I", EMPTY_MAPS) + b"\x80" * EMPTY_MAPS
    conn = host.https()
    values = 0
    for k in range(16):
        status, answer = host.request(conn, "POST", SETTINGS + "m/k%d" % k, body,
                                      "application/x-msgpack")
        if status == 413:
            break
        if status != 204:
            raise SystemExit("POST %sm/k%d answered %d: %r" % (SETTINGS, k, status, answer[:300]))
        values += 1
    conn.request("GET", SETTINGS + "m", headers={"Authorization": host.auth,
                                                 "Accept": ACCEPT or "application/json"})
    resp = conn.getresponse()
    answer = resp.read()
    conn.close()
    say("settings values", "%d of %d empty maps (%d bytes each), then 413"
        % (values, EMPTY_MAPS, len(body)))
    say("GET answer", "%d, %d bytes of %s" % (resp.status, len(answer),
                                              ACCEPT or "application/json"))
    say("rss after setup", mib(host.rss.now()))


# --- Open HTTP/2 streams of admitted peers

# A body of 65,536 bytes in the frames a client may cut it into.
BODY_FRAMES = (16383, 16384, 16384, 16384, 1)


def hpack_integer(value, bits):
    """An HPACK integer with a prefix of `bits` bits (the other bits 0)."""
    limit = (1 << bits) - 1
    if value < limit:
        return bytes([value])
    out = [limit]
    value -= limit
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    return bytes(out + [value])


def hpack_literal(name, value):
    """A field as a literal without indexing and without Huffman coding."""
    name, value = name.encode(), value.encode()
    return b"\x00" + hpack_integer(len(name), 7) + name + hpack_integer(len(value), 7) + value


def h2_block(stream, block, flags):
    """HEADERS (flags besides END_HEADERS) and CONTINUATION frames carrying
    a header block of any length."""
    pieces = [block[at:at + 16384] for at in range(0, len(block), 16384)] or [b""]
    frames = []
    for n, piece in enumerate(pieces):
        end = 0x4 if n == len(pieces) - 1 else 0
        frames.append(h2_frame(1, flags | end, stream, piece) if n == 0
                      else h2_frame(9, end, stream, piece))
    return b"".join(frames)


def open_bodies(peer, posts, gets):
    """On an H2Poster: a whole GET of /kestclient/app-port (which admits the
    connection), then `posts` streams POST install-settings/t/k with 56,000
    bytes of x-pad fields and 65,536 bytes of DATA, never ended, then `gets`
    streams GET the settings file m as JSON."""
    peer.send("GET", "/kestclient/app-port", b"", None, 1)
    peer.collect(time.monotonic() + TIMEOUT)
    if peer.outcomes[1][:2] != ("answered", "200"):
        raise ConnectionError("GET /kestclient/app-port: %r" % (peer.outcomes[1],))
    # Literals without indexing or Huffman coding: the same block each time.
    authority = "127.0.0.1:%d" % peer.host.port
    common = [(":scheme", "https"), (":authority", authority), ("authorization", peer.host.auth)]
    post = [(":method", "POST"), (":path", SETTINGS + "t/k")] + common
    post += [("content-type", "application/json")]
    post += [("x-pad%d" % i, "p" * 8000) for i in range(7)]
    get = [(":method", "GET"), (":path", SETTINGS + "m")] + common
    get += [("accept", "application/json")]
    post_block = b"".join(hpack_literal(name, value) for name, value in post)
    get_block = b"".join(hpack_literal(name, value) for name, value in get)
    body = [b"7" * size for size in BODY_FRAMES]
    frames = []
    for i in range(posts + gets):
        stream = 3 + 2 * i
        peer.streams.append(stream)
        if i < posts:
            frames.append(h2_block(stream, post_block, 0))
            frames.extend(h2_frame(0, 0, stream, piece) for piece in body)
        else:
            frames.append(h2_block(stream, get_block, 0x1))
    peer.sock.sendall(b"".join(frames))


def h2_bodies(posts, gets, connections=61, hold=60):
    def case(host):
        # connections admitted HTTP/2 peers of open_bodies(), windows open,
        # reading nothing for `hold` s; with GETs, the settings file m filled
        # first. RSS while they stay, then the refused streams among what
        # came in 5 s of reading, and RSS after close.
        if gets:
            waiting_results_setup(host)
        say("requests", "%d connections x (GET app-port, %d POSTs of 56,000 bytes of fields and "
            "65,536 bytes of DATA never ended, %d GETs of m)" % (connections, posts, gets))
        host.rss.reset_peak()
        start = time.monotonic()
        peers = h2_posters(host, connections)
        errors = run_in_threads(peers, lambda peer: open_bodies(peer, posts, gets))
        say("sent", "%d of %d connections in %.1f s%s"
            % (len(peers) - len(errors), connections, time.monotonic() - start,
               "; " + next(iter(errors.values())) if errors else ""))
        say("rss while they stay", rss_timeline(host, hold, every=10))
        say("rss peak while they stay", "%s (%.1f s in)" % (mib(host.rss.peak), host.rss.peak_at))
        say("rss held at the end of the stay", mib(host.rss.now()))
        read_until = time.monotonic() + 5
        run_in_threads(peers, lambda peer: peer.collect(read_until))
        outcomes = collections.Counter()
        for peer in peers:
            for stream, (outcome, value, _, _) in peer.outcomes.items():
                kind = "GET app-port" if stream == 1 else (
                    "POST" if stream < 3 + 2 * posts else "GET m")
                label = outcome if value is None else "%s %s" % (outcome, value)
                outcomes["%s %s" % (kind, label)] += 1
        for label, count in sorted(outcomes.items()):
            say("  " + label, count)
        for peer in peers:
            peer.close()
        time.sleep(5)
        say("rss 5 s after close", mib(host.rss.now()))
        say("load average", " ".join(open("/proc/loadavg").read().split()[:3]))
    return case


def open_declared(peer, lengths, sent=0):
    """On an H2Poster: a whole GET of /kestclient/app-port (which admits the
    connection), then a stream POST install-settings/t/k for each of
    `lengths`, declaring that content-length (None: none) and sending
    `sent` octets of DATA without its end."""
    peer.send("GET", "/kestclient/app-port", b"", None, 1)
    peer.collect(time.monotonic() + TIMEOUT)
    if peer.outcomes[1][:2] != ("answered", "200"):
        raise ConnectionError("GET /kestclient/app-port: %r" % (peer.outcomes[1],))
    fields = [(":method", "POST"), (":path", SETTINGS + "t/k"), (":scheme", "https"),
              (":authority", "127.0.0.1:%d" % peer.host.port),
              ("authorization", peer.host.auth), ("content-type", "application/json")]
    frames = []
    for i, length in enumerate(lengths):
        declared = fields + ([("content-length", str(length))] if length is not None else [])
        block = b"".join(hpack_literal(name, value) for name, value in declared)
        stream = 3 + 2 * i
        peer.streams.append(stream)
        frames.append(h2_block(stream, block, 0))
        for at in range(0, sent, 16384):
            frames.append(h2_frame(0, 0, stream, b"h" * min(16384, sent - at)))
    peer.sock.sendall(b"".join(frames))


def h2_stalled(connections=11, streams=100, sent=65535, tries=5):
    def case(host):
        # connections admitted HTTP/2 peers that open `streams` streams each
        # and send `sent` octets of each body, then nothing, and one more
        # whose streams take what room is left the same way; another
        # client's curl --http2 POSTs before and after the stall.
        say("requests", "%d connections x (GET app-port, %d POSTs sending %d octets of "
            "their body, then nothing), then one more of 100 such; %d curl --http2 POSTs "
            "of a small body at 10 s and %d past the stall (40 s)"
            % (connections, streams, sent, tries, tries))
        host.rss.reset_peak()
        start = time.monotonic()
        peers = h2_posters(host, connections + 1)
        errors = run_in_threads(peers, lambda peer: open_declared(peer, [None] * streams, sent))
        say("sent", "%d of %d connections in %.1f s%s"
            % (len(peers) - len(errors), len(peers), time.monotonic() - start,
               "; " + next(iter(errors.values())) if errors else ""))
        for label, at in (("within the stall", 10), ("past the stall", 40)):
            time.sleep(max(0.0, start + at - time.monotonic()))
            say("rss " + label, mib(host.rss.now()))
            rows = [authorized_post(host, 10) for _ in range(tries)]
            answered = sum(1 for row in rows if row[0] == 0 and row[1] == "204")
            say("other client's POSTs answered 204 " + label, "%d of %d" % (answered, len(rows)))
        say("rss peak", "%s (%.1f s in)" % (mib(host.rss.peak), host.rss.peak_at))
        close_posters(host, peers, "stalled")
    return case


def close_posters(host, peers, kind):
    """Reads what the posters' streams (but the GET on stream 1) got for up
    to 5 s, says how many ended which way, closes them and says the RSS 5 s
    later."""
    read_until = time.monotonic() + 5
    run_in_threads(peers, lambda peer: peer.collect(read_until))
    outcomes = collections.Counter()
    for peer in peers:
        for stream, (outcome, value, _, _) in peer.outcomes.items():
            if stream != 1:
                outcomes[outcome if value is None else "%s %s" % (outcome, value)] += 1
    for label, count in sorted(outcomes.items()):
        say("  %s POST %s" % (kind, label), count)
    for peer in peers:
        peer.close()
    time.sleep(5)
    say("rss 5 s after close", mib(host.rss.now()))


def authorized_post(host, max_time):
    """One authorized curl --http2 POST of a small JSON body to
    install-settings/t/other on a new connection, at most max_time s; the
    row as authorized_try gives it."""
    begun = time.monotonic()
    done = subprocess.run(host.curl() + ["--http2", "--max-time", str(max_time),
                                         "-o", "/dev/null", "-w", "%{http_code}",
                                         "-H", "Content-Type: application/json",
                                         "--data-binary", '"v"',
                                         host.url(SETTINGS + "t/other")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=30, check=False)
    return (done.returncode, done.stdout.decode().strip(),
            time.monotonic() - begun, done.stderr.decode().strip())


def h2_declared(connections=15, streams=90, tries=20, hold=10):
    def case(host):
        # connections admitted HTTP/2 peers that open `streams` streams each
        # declaring a 64 KiB body and send no DATA, then one more whose
        # streams declare 32 KiB, 16 KiB ... 1 byte, then none, to fill what
        # room is left; meanwhile another client's curl --http2 POSTs with a
        # body, one after another. RSS while they stay, the POSTs answered,
        # the streams refused.
        fill = [1 << n for n in range(15, -1, -1)] + [None] * (100 - 16)
        say("requests", "%d connections x (GET app-port, %d POSTs declaring content-length "
            "65536), then one of %d POSTs declaring 32768, 16384 ... 1, then none, all "
            "sending no DATA; %d curl --http2 POSTs of a small body meanwhile"
            % (connections, streams, len(fill), tries))
        host.rss.reset_peak()
        start = time.monotonic()
        peers = h2_posters(host, connections)
        errors = run_in_threads(peers, lambda peer: open_declared(peer, [65536] * streams))
        time.sleep(2)
        filler = h2_posters(host, 1)
        errors.update(run_in_threads(filler, lambda peer: open_declared(peer, fill)))
        peers += filler
        say("sent", "%d of %d connections in %.1f s%s"
            % (len(peers) - len(errors), connections + 1, time.monotonic() - start,
               "; " + next(iter(errors.values())) if errors else ""))
        time.sleep(hold)
        say("rss while they stay", mib(host.rss.now()))
        rows = []
        for _ in range(tries):
            rows.append(authorized_post(host, 10))
        answered = [row for row in rows if row[0] == 0 and row[1] == "204"]
        say("other client's POSTs answered 204", "%d of %d" % (len(answered), len(rows)))
        failed = collections.Counter((row[0], row[1]) for row in rows if row not in answered)
        for (code, status), count in sorted(failed.items()):
            sample = next(row[3] for row in rows if (row[0], row[1]) == (code, status))
            say("  not answered", "%d x curl exit %d, status %s (%s)"
                % (count, code, status, sample.splitlines()[0] if sample else "no message"))
        say("rss peak while they stay", "%s (%.1f s in)" % (mib(host.rss.peak), host.rss.peak_at))
        close_posters(host, peers, "declaring")
    return case


class ShutWindowPeer:
    """A TLS HTTP/2 connection with SETTINGS_INITIAL_WINDOW_SIZE `window` (0
    by default; any other opens the connection's window wide as well) that
    sends whole GETs (one header block each, literals without indexing) a
    few at a time, the next ones once those were answered (HEADERS), and
    then gives one byte of window to one stream now and then."""

    def __init__(self, host, block, window=0):
        self.host = host
        self.block = block
        self.sock = host.tls_socket("h2", 4096)
        self.buffer = bytearray()
        self.next_stream = 1
        self.streams = []
        self.statuses = {}
        self.resets = collections.Counter()
        self.goaway = None
        self.data = 0
        self.ended = set()
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                          h2_frame(4, 0, 0, struct.pack(">HI", 4, window)) +
                          (h2_frame(8, 0, 0, struct.pack(">I", 2 ** 31 - 1 - 65535))
                           if window else b""))
        self.decoder = hpack.Decoder()
        self.pending = b""

    def frame(self, timeout):
        """The next frame, None when none came in timeout s; raises once closed."""
        self.sock.settimeout(timeout)
        while True:
            if len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) >= 9 + length:
                    kind, flags = self.buffer[3], self.buffer[4]
                    stream = struct.unpack_from(">I", self.buffer, 5)[0] & 0x7FFFFFFF
                    payload = bytes(self.buffer[9:9 + length])
                    del self.buffer[:9 + length]
                    return kind, flags, stream, payload
            try:
                chunk = self.sock.recv(1 << 16)
            except (socket.timeout, ssl.SSLWantReadError):
                return None
            if not chunk:
                raise ConnectionError("closed by the host")
            self.buffer += chunk

    def handle(self, frame):
        kind, flags, stream, payload = frame
        if kind == 4 and not flags & 1:
            self.sock.sendall(h2_frame(4, 1, 0, b""))
        elif kind == 6 and not flags & 1:
            self.sock.sendall(h2_frame(6, 1, 0, payload))
        elif kind in (1, 9):
            if kind == 1 and flags & 0x8:
                payload = payload[1:len(payload) - payload[0]]
            if kind == 1 and flags & 0x20:
                payload = payload[5:]
            self.pending += payload
            if flags & 0x4:
                fields = dict(self.decoder.decode(self.pending))
                self.pending = b""
                self.statuses.setdefault(stream, fields.get(":status"))
        elif kind == 0:
            self.data += len(payload)
            if flags & 0x1:
                self.ended.add(stream)
        elif kind == 3:
            self.resets[struct.unpack(">I", payload[:4])[0]] += 1
            self.statuses.setdefault(stream, "reset")
        elif kind == 7:
            self.goaway = struct.unpack(">II", payload[:8])
            raise ConnectionError("GOAWAY code %d" % self.goaway[1])

    def send_all(self, total, at_once, deadline):
        """total streams, at_once at a time, each batch once the last was answered."""
        while len(self.streams) < total and time.monotonic() < deadline:
            batch = []
            for _ in range(min(at_once, total - len(self.streams))):
                batch.append(self.next_stream)
                self.next_stream += 2
            self.sock.sendall(b"".join(h2_block(stream, self.block, 0x1) for stream in batch))
            self.streams.extend(batch)
            while any(stream not in self.statuses for stream in batch):
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                frame = self.frame(left)
                if frame is not None:
                    self.handle(frame)

    def trickle(self, until, every):
        """One byte of window to the next stream every `every` s until `until`
        (None: none), reading every frame meanwhile."""
        turn = 0
        next_at = time.monotonic() + every if every else float("inf")
        while time.monotonic() < until:
            frame = self.frame(max(0.05, min(until, next_at) - time.monotonic()))
            if frame is not None:
                self.handle(frame)
            if time.monotonic() >= next_at and self.streams:
                stream = self.streams[turn % len(self.streams)]
                turn += 1
                self.sock.sendall(h2_frame(8, 0, 0, struct.pack(">I", 1)) +
                                  h2_frame(8, 0, stream, struct.pack(">I", 1)))
                next_at += every

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def h2_answered(form, connections=60, streams=100, at_once=10, hold=60):
    def case(host):
        # connections TLS HTTP/2 peers with the password and
        # SETTINGS_INITIAL_WINDOW_SIZE 0, each `streams` whole GETs sent
        # `at_once` at a time (the next once those were answered): /path a
        # GET of install-settings/<64,000 x a> (set to "v" first), a block
        # of about 64 KB; /fields GET /kestclient/app-port with 96 fields of
        # 620 bytes. The answers' DATA waits for the window; each peer gives
        # one byte of it to one stream every 20 s while it stays.
        authority = "127.0.0.1:%d" % host.port
        if form == "path":
            path = SETTINGS + "a" * 64000
            # Over HTTP/2: the path is past an HTTP/1.1 head's bound.
            done = subprocess.run(
                host.curl() + ["--http2", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                               "-H", "Content-Type: application/json", "--data-binary", '"v"',
                               host.url(path)],
                capture_output=True, text=True, timeout=30)
            if done.stdout != "204":
                raise SystemExit("POST of the long key answered %s: %s" % (done.stdout, done.stderr))
            fields = [(":method", "GET"), (":scheme", "https"), (":path", path),
                      (":authority", authority), ("authorization", host.auth)]
        else:
            fields = [(":method", "GET"), (":scheme", "https"), (":path", "/kestclient/app-port"),
                      (":authority", authority), ("authorization", host.auth)]
            fields += [("x-pad%d" % i, "p" * 620) for i in range(96)]
        block = b"".join(hpack_literal(name, value) for name, value in fields)
        say("requests", "%d connections x %d whole GETs (%d at a time), a %d-byte header block "
            "each, initial window 0" % (connections, streams, at_once, len(block)))
        gets = SmallGets(host)
        host.rss.reset_peak()
        start = time.monotonic()
        peers = []
        for _ in range(connections):
            try:
                peers.append(ShutWindowPeer(host, block))
            except (OSError, ssl.SSLError) as error:
                say("connection refused", "%s after %d" % (type(error).__name__, len(peers)))
                break
        deadline = start + 90
        errors = run_in_threads(peers, lambda peer: peer.send_all(streams, at_once, deadline))
        say("sent", "%d streams on %d connections in %.1f s%s"
            % (sum(len(peer.streams) for peer in peers), len(peers), time.monotonic() - start,
               "; " + next(iter(errors.values())) if errors else ""))
        host.rss.reset_peak()
        until = time.monotonic() + hold
        holders = threading.Thread(
            target=lambda: run_in_threads(peers, lambda peer: peer.trickle(until, 20)),
            daemon=True)
        holders.start()
        say("rss while held", rss_timeline(host, hold, every=10))
        holders.join(30)
        say("rss peak while held", "%s (%.1f s in)" % (mib(host.rss.peak), host.rss.peak_at))
        outcomes = collections.Counter()
        for peer in peers:
            outcomes.update(str(status) for status in peer.statuses.values())
        say("answers", ", ".join("%d x %s" % (n, o) for o, n in sorted(outcomes.items())))
        for peer in peers:
            peer.close()
        time.sleep(20)
        say("rss 20 s after close", mib(host.rss.now()))
        gets.report()
        say("load average", " ".join(open("/proc/loadavg").read().split()[:3]))
    return case


# --- Answers their peers took part of

# Empty maps of the settings values p/k0 and p/k1 (MessagePack) by form:
# GET p then answers 1,056,774 bytes of JSON (/h2), or 1,135,905 with
# 43,687 in both (/h2-trickle).
PARTLY_MAPS = {"h2": (43687, 37600), "h2-trickle": (43687, 43687)}
# The streams' window a partly-sent/h2 peer sets: one byte under the host's
# output bound.
PARTLY_WINDOW = 1048575
# What the HTTP/1.1 and WebSocket readers leave unread of their batch answers.
PARTLY_LEFT = 6 * 1000 * 1000
# Their batches: PARTLY_CALLS GETs of q, 16 texts of PARTLY_TEXT characters
# (texts, not maps: the host makes the 60 answers one after another on its
# main thread), about 66 MB of JSON together.
PARTLY_CALLS = 68
PARTLY_TEXT = 60000


def partly_settings(host, maps):
    """The settings values p/k<i> of maps[i] empty maps (MessagePack); the
    bytes of GET p as JSON."""
    conn = host.https()
    for k, count in enumerate(maps):
        body = b"\xdd" + struct.pack(">I", count) + b"\x80" * count
        status, answer = host.request(conn, "POST", SETTINGS + "p/k%d" % k, body,
                                      "application/x-msgpack")
        if status != 204:
            raise SystemExit("POST %sp/k%d answered %d: %r" % (SETTINGS, k, status, answer[:300]))
    conn.request("GET", SETTINGS + "p", headers={"Authorization": host.auth,
                                                 "Accept": "application/json"})
    resp = conn.getresponse()
    answer = resp.read()
    conn.close()
    say("settings p", "%s empty maps; GET p: %d, %d bytes of JSON"
        % (" + ".join(str(n) for n in maps), resp.status, len(answer)))
    return len(answer)


def partly_after(host, hold, close):
    """The RSS while the peers hold for `hold` s, then after close()."""
    say("rss while held", rss_timeline(host, hold, every=5))
    say("rss peak while held", "%s (%.1f s in)" % (mib(host.rss.peak), host.rss.peak_at))
    say("rss held at the end", mib(host.rss.now()))
    close()
    time.sleep(20)
    say("rss 20 s after close", mib(host.rss.now()))
    say("load average", " ".join(open("/proc/loadavg").read().split()[:3]))


def partly_h2(form, connections=60, streams=100, hold=60):
    def case(host):
        # connections TLS HTTP/2 peers with the password, initial window
        # PARTLY_WINDOW and the connection's window wide open, each
        # `streams` GETs of p whole at their header blocks, all at once; they
        # read every byte they are sent and give no stream window (/h2), or
        # one byte of it to one stream every 20 s (/h2-trickle).
        partly_settings(host, PARTLY_MAPS[form])
        every = 20 if form == "h2-trickle" else None
        fields = [(":method", "GET"), (":scheme", "https"), (":path", SETTINGS + "p"),
                  (":authority", "127.0.0.1:%d" % host.port), ("authorization", host.auth),
                  ("accept", "application/json")]
        block = b"".join(hpack_literal(name, value) for name, value in fields)
        say("requests", "%d connections x %d whole GETs of p, initial window %d, every byte "
            "read, %s" % (connections, streams, PARTLY_WINDOW,
                          "a byte of window to one stream every 20 s" if every
                          else "no stream window given"))
        host.rss.reset_peak()
        peers = []
        for _ in range(connections):
            try:
                peer = ShutWindowPeer(host, block, PARTLY_WINDOW)
            except (OSError, ssl.SSLError) as error:
                say("connection refused", "%s after %d" % (type(error).__name__, len(peers)))
                break
            peer.streams = [1 + 2 * i for i in range(streams)]
            peer.next_stream = 1 + 2 * streams
            peer.sock.sendall(b"".join(h2_block(stream, block, 0x1) for stream in peer.streams))
            peers.append(peer)
        until = time.monotonic() + hold
        holders = threading.Thread(
            target=lambda: run_in_threads(peers, lambda peer: peer.trickle(until, every)),
            daemon=True)
        holders.start()

        def close():
            holders.join(30)
            outcomes = collections.Counter()
            for peer in peers:
                outcomes.update(str(status) for status in peer.statuses.values())
                outcomes["no answer"] += len(peer.streams) - len(peer.statuses)
            say("answers", ", ".join("%d x %s" % (n, o) for o, n in sorted(outcomes.items())))
            say("answers whole", sum(len(peer.ended) for peer in peers))
            say("DATA read", "%d MB" % (sum(peer.data for peer in peers) // 1000000))
            for peer in peers:
                peer.close()

        partly_after(host, hold, close)
    return case


def partly_batch_body():
    return json.dumps([{"jsonrpc": "2.0", "id": i, "method": "GET " + SETTINGS + "q"}
                       for i in range(PARTLY_CALLS)]).encode()


def partly_reader(host, protocol, body, whole, stop, outcomes, lock, socks):
    """Sends the batch over HTTP/1.1 (POST /) or WebSocket (a text message),
    reads its answer until PARTLY_LEFT bytes of it are left (whole: what a
    whole answer is), then nothing until stop; a shorter answer is read
    whole. Its socket joins socks, for the case to close."""
    sock = host.tls_socket("http/1.1", 0)
    with lock:
        socks.append(sock)
    # The batches are made one after another.
    sock.settimeout(150)
    taken = 0
    try:
        if protocol == "h1":
            sock.sendall(("POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n"
                          "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                          % (host.port, host.auth, len(body))).encode() + body)
            head, rest = read_head(sock, ConnectionError("closed by the host"))
            status = head.split(b" ")[1].decode()
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            taken = len(rest)
        else:
            sock, _, rest = wamp_upgrade(host, sock)
            sock.sendall(ws_frame(1, body))
            while len(rest) < 10:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed by the host")
                rest += chunk
            n, at = rest[1] & 0x7F, 2
            if n == 126:
                n, at = struct.unpack(">H", rest[2:4])[0], 4
            elif n == 127:
                n, at = struct.unpack(">Q", rest[2:10])[0], 10
            # A message in one frame: its length; else the length a whole
            # answer has.
            length = n if rest[0] & 0x80 else whole
            status = "message" if length >= whole else "short message"
            taken = len(rest) - at
        goal = length - PARTLY_LEFT if length > PARTLY_LEFT else length
        while taken < goal:
            chunk = sock.recv(min(65536, goal - taken))
            if not chunk:
                raise ConnectionError("closed by the host")
            taken += len(chunk)
        outcome = "%s, read to %s" % (status, "its end" if goal == length
                                      else "%d MB of its end" % (PARTLY_LEFT // 1000000))
    except (OSError, ssl.SSLError, ValueError) as error:
        if stop.is_set():
            return
        outcome = "%s after %d MB" % (type(error).__name__, taken // 1000000)
    with lock:
        outcomes[outcome] += 1
    stop.wait()


def partly_batch(protocol, connections=60, hold=100):
    def case(host):
        # connections TLS peers with the password send a JSON-RPC batch of
        # PARTLY_CALLS GETs of q (about 66 MB of JSON answered) over
        # HTTP/1.1 (POST /) or WebSocket (JSON-RPC on "wamp"), read its
        # answer to PARTLY_LEFT bytes of its end, then nothing: the RSS for
        # `hold` s from the first (the send time-out is 60 s).
        post_all(host, [(SETTINGS + "q/k%d" % k, json.dumps("x" * PARTLY_TEXT).encode())
                        for k in range(16)])
        body = partly_batch_body()
        conn = host.https()
        status, answer = host.request(conn, "POST", "/", body)
        conn.close()
        whole = len(answer)
        say("batch answer alone", "%d, %d bytes" % (status, whole))
        say("requests", "%d %s connections, each a batch of %d GETs of q read to %d MB of its "
            "end" % (connections, "HTTP/1.1" if protocol == "h1" else "WebSocket",
                     PARTLY_CALLS, PARTLY_LEFT // 1000000))
        host.rss.reset_peak()
        stop = threading.Event()
        outcomes = collections.Counter()
        lock = threading.Lock()
        socks = []
        readers = [threading.Thread(target=partly_reader,
                                    args=(host, protocol, body, whole, stop, outcomes, lock, socks),
                                    daemon=True) for _ in range(connections)]
        for reader in readers:
            reader.start()

        def close():
            with lock:
                waiting = connections - sum(outcomes.values())
                say("answers", ", ".join(["%d x %s" % (n, o) for o, n in sorted(outcomes.items())] +
                                         (["%d still waiting" % waiting] if waiting else [])))
                stop.set()
                for sock in socks:
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    sock.close()
            for reader in readers:
                reader.join(5)

        partly_after(host, hold, close)
    return case


# --- Connections that dribble a ClientHello at the connection cap

DRIBBLERS = 62
DRIBBLE_SECONDS = 0.5


def client_hello():
    """The first flight of a TLS client: its ClientHello record."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ssl.create_default_context().wrap_bio(incoming, outgoing,
                                                server_hostname="127.0.0.1")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def dribbler(port, stop, opened, seconds):
    """Keeps DRIBBLERS connections that send the first 5 bytes of a ClientHello
    and then one more every DRIBBLE_SECONDS, each opened anew as soon as the
    host closes it, until stop is set or seconds pass; adds its connects to
    opened."""
    hello = client_hello()
    held = {}
    count = 0

    def open_one():
        nonlocal count
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=2.0)
            sock.sendall(hello[:5])
        except OSError:
            return
        sock.setblocking(False)
        held[sock] = [5, time.monotonic()]
        count += 1

    end = time.monotonic() + seconds
    while not stop.is_set() and time.monotonic() < end:
        while len(held) < DRIBBLERS and not stop.is_set():
            open_one()
        # Closed by the host: gone from the set, opened again above.
        readable, _, _ = select.select(list(held), [], [], 0.05)
        for sock in readable:
            try:
                gone = sock.recv(4096) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                del held[sock]
                sock.close()
        now = time.monotonic()
        for sock, state in list(held.items()):
            if now - state[1] < DRIBBLE_SECONDS:
                continue
            try:
                sock.send(hello[state[0]:state[0] + 1])
                state[0] = min(state[0] + 1, len(hello) - 1)
                state[1] = now
            except OSError:
                del held[sock]
                sock.close()
    for sock in held:
        sock.close()
    with opened.get_lock():
        opened.value += count


def dribbling(host):
    # 62 connections dribbling a ClientHello (5 bytes, then a byte every
    # 0.5 s, reconnecting when closed) beside 100 authorized curl GETs one
    # after another, each on a new connection.
    tries = 100
    say("case", "%d connections sending a ClientHello a byte every %.1f s, %d authorized GETs"
        % (DRIBBLERS, DRIBBLE_SECONDS, tries))
    stop = multiprocessing.Event()
    opened = multiprocessing.Value("q", 0)
    proc = multiprocessing.Process(target=dribbler, daemon=True,
                                   args=(host.port, stop, opened, 30 + tries * 12))
    start = time.monotonic()
    rows = run_beside([proc], stop, lambda: authorized_tries(host, tries))
    seconds = time.monotonic() - start
    report_tries(rows)
    say("dribblers", "%.1f s, %d connections opened (%.1f a second)"
        % (seconds, opened.value, opened.value / seconds))
    say("load average", " ".join(open("/proc/loadavg").read().split()[:3]))


# --- HTTP/2 peers without the password: streams that never end

STRANGERS = 62
STRANGER_STREAMS = 100
STRANGER_FIELDS = 1700
# The forms of h2-strangers: what the streams' header blocks are.
STRANGER_FORMS = ("fields", "no-scheme", "no-method", "no-path", "route-errors", "reset-flood")


def h2_integer(value, prefix_bits, first=0):
    """An HPACK integer (RFC 7541 5.1) with the given prefix."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def h2_literal(name, value):
    """A literal field without indexing and without Huffman coding: the same
    bytes whatever came before."""
    name, value = name.encode(), value.encode()
    return b"\x00" + h2_integer(len(name), 7) + name + h2_integer(len(value), 7) + value


def h2_header_frames(stream, block, end_stream=False):
    """HEADERS and as many CONTINUATION frames as block needs (16,384 bytes a
    frame), END_HEADERS on the last."""
    pieces = [block[at:at + 16384] for at in range(0, len(block), 16384)] or [b""]
    frames = []
    for index, piece in enumerate(pieces):
        flags = (0x4 if index == len(pieces) - 1 else 0) | (0x1 if index == 0 and end_stream else 0)
        frames.append(h2_frame(1 if index == 0 else 9, flags, stream, piece))
    return b"".join(frames)


def stranger_block(port, method, path, leave_out="", extra=()):
    """A request's header block without authorization: the pseudo-header
    fields (but leave_out), content-type and extra fields."""
    fields = [(":method", method), (":scheme", "https"), (":path", path),
              (":authority", "127.0.0.1:%d" % port)]
    fields = [field for field in fields if field[0] != leave_out]
    fields += [("content-type", "application/json")] + list(extra)
    return b"".join(h2_literal(name, value) for name, value in fields)


def stranger_bytes(port, form):
    """What one stranger sends after the greeting, on streams 1..199:
    fields      HEADERS (POST install-settings/t/k, content-type, 1,700
                fields h<i>: v; no END_STREAM) and 65,536 bytes of DATA (no
                END_STREAM)
    no-scheme, no-method, no-path
                HEADERS without that pseudo-header field (:path
                install-settings/t/k, content-type, seven x-padN fields of
                8,000 bytes; no END_STREAM) and 65,536 bytes of DATA
    route-errors
                the same HEADERS, whole, by turns POST /nonexistent/x (404),
                DELETE /kestclient/app-port (405) and POST install-settings
                with content-length 1,000,000 (413), and 65,536 bytes of DATA
    reset-flood HEADERS of GET /kestclient/app-port and RST_STREAM CANCEL,
                sent again and again (stranger_flood)."""
    pads = [("x-pad%d" % i, "x" * 8000) for i in range(7)]
    piece = b"7" * 16384
    frames = []
    for i in range(STRANGER_STREAMS):
        stream = 1 + 2 * i
        if form == "fields":
            block = stranger_block(port, "POST", TREE_ROUTE, extra=[
                ("h%d" % n, "v") for n in range(STRANGER_FIELDS)])
        elif form.startswith("no-"):
            block = stranger_block(port, "POST", TREE_ROUTE, ":" + form[3:], pads)
        else:
            block = [stranger_block(port, "POST", "/nonexistent/x", extra=pads),
                     stranger_block(port, "DELETE", "/kestclient/app-port", extra=pads),
                     stranger_block(port, "POST", TREE_ROUTE,
                                    extra=pads + [("content-length", "1000000")])][i % 3]
        frames.append(h2_header_frames(stream, block))
        frames.extend(h2_frame(0, 0, stream, piece) for _ in range(4))
    return b"".join(frames)


def stranger_settings(form):
    """The stranger's SETTINGS payload: initial window 2^31-1, or 0 for
    route-errors (the answers never leave)."""
    window = 0 if form == "route-errors" else H2_SETTINGS_FRAME_WINDOW
    return struct.pack(">HI", 4, window)


def count_frames(buffer, counts):
    """Takes the whole frames out of buffer, counting HEADERS, RST_STREAM
    and GOAWAY."""
    while len(buffer) >= 9 and len(buffer) >= 9 + int.from_bytes(buffer[:3], "big"):
        kind = buffer[3]
        if kind in (1, 3, 7):
            counts[{1: "headers", 3: "resets", 7: "goaways"}[kind]] += 1
        del buffer[:9 + int.from_bytes(buffer[:3], "big")]


def stranger(port, ca, form, payload, stop, counts):
    """One connection after another: TLS "h2", the preface and SETTINGS, the
    host's greeting read, then payload and a PING every 3 s, reading what
    comes (counted) until the host closes it; opened again at once, until
    stop is set. The reset-flood form sends its pairs again and again."""
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["h2"])
    pair = b""
    if form == "reset-flood":
        block = stranger_block(port, "GET", "/kestclient/app-port")
    while not stop.is_set():
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=5.0)
            sock = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        except OSError:
            counts["failed"] += 1
            time.sleep(0.05)
            continue
        counts["opened"] += 1
        buffer = bytearray()
        try:
            sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                         h2_frame(4, 0, 0, stranger_settings(form)))
            # The host's SETTINGS opens the streams' windows.
            while len(buffer) < 9 or buffer[3] != 4:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError
                buffer += chunk
            sock.sendall(h2_frame(4, 1, 0, b""))
            if form == "reset-flood":
                sock.sendall(h2_frame(8, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535)))
                stream = 1
                sock.setblocking(False)
                while not stop.is_set():
                    burst = b"".join(h2_header_frames(stream + 2 * n, block, True) +
                                     h2_frame(3, 0, stream + 2 * n, struct.pack(">I", 8))
                                     for n in range(50))
                    stream += 100
                    select.select([], [sock], [], 1.0)
                    try:
                        sock.send(burst)
                    except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                        pass
                    try:
                        chunk = sock.recv(1 << 20)
                        if not chunk:
                            break
                        buffer += chunk
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                        pass
                    count_frames(buffer, counts)
                    if stream > (1 << 30):
                        break
                continue
            sock.sendall(payload)
            sock.settimeout(0.5)
            pinged = time.monotonic()
            while not stop.is_set():
                if time.monotonic() - pinged >= 3.0:
                    sock.sendall(h2_frame(6, 0, 0, b"\0" * 8))
                    pinged = time.monotonic()
                try:
                    chunk = sock.recv(1 << 20)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                buffer += chunk
                count_frames(buffer, counts)
        except (OSError, ssl.SSLError, ConnectionError):
            pass
        finally:
            sock.close()


def strangers(port, ca, form, stop, shared, count):
    """count threads of stranger(); their counts added to shared."""
    payload = stranger_bytes(port, form) if form != "reset-flood" else b""
    counts = [collections.Counter() for _ in range(count)]
    threads = [threading.Thread(target=stranger, args=(port, ca, form, payload, stop, counts[i]),
                                daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    total = sum(counts, collections.Counter())
    for name, value in shared.items():
        with value.get_lock():
            value.value += total[name]


def cpu_seconds(pid):
    """User and system time of the process so far, in seconds."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def h2_strangers(form, seconds=40):
    def run(host):
        # 62 TLS HTTP/2 connections without the password sending the form's
        # streams (stranger_bytes), opened again when the host closes them;
        # authorized curl GETs on new connections (each at most 5 s) every
        # 0.5 s throughout; RSS peak and 5 s after they closed, the host's
        # CPU time.
        say("case", "%d connections, form %s (stranger_bytes), without the password, %d s, "
            "authorized GETs meanwhile" % (STRANGERS, form, seconds))
        stop = multiprocessing.Event()
        shared = {name: multiprocessing.Value("q", 0)
                  for name in ("opened", "failed", "headers", "resets", "goaways")}
        # Eight processes share the connections: one alone cannot send fast
        # enough.
        procs = [multiprocessing.Process(target=strangers, daemon=True,
                                         args=(host.port, host.ca, form, stop, shared,
                                               STRANGERS * (n + 1) // 8 - STRANGERS * n // 8))
                 for n in range(8)]
        start = time.monotonic()
        cpu = cpu_seconds(host.rss.pid)

        rows = run_beside(procs, stop, lambda: tries_until(host, start + seconds))
        say("host cpu while they ran", "%.1f s in %.1f s" % (cpu_seconds(host.rss.pid) - cpu,
                                                            time.monotonic() - start))
        report_tries(rows)
        say("strangers", "%d connections opened, %d connects failed; host sent %d HEADERS, "
            "%d RST_STREAM, %d GOAWAY" % tuple(shared[n].value for n in (
                "opened", "failed", "headers", "resets", "goaways")))
        say("rss peak while they ran", "%s (%.1f s in)" % (mib(host.rss.peak), host.rss.peak_at))
        time.sleep(5)
        say("rss 5 s after they closed", mib(host.rss.now()))
    return run


# --- Requests cut short on connections the host keeps open: HTTP/1.1 heads
# and bodies, WebSocket messages and WAMP prefixes

HOLDERS = 62
H1_HEAD_BYTES = 16383   # kMaxRequestHeadBytes, "\r\n\r\n" included
H1_HEAD_FIELDS = 100    # kMaxRequestHeaderFields
H1_BUFFER_BYTES = 65536  # the receive buffer a head and its body must fit


def h1_head(host, path, password, length=None, fields=H1_HEAD_FIELDS, end=True):
    """A POST head: Host, Content-Type, Authorization with the password,
    Content-Length when given, and x-pad fields up to `fields` fields that
    make it H1_HEAD_BYTES with its blank line; without `end`, all but its
    last "\r\n"."""
    lines = ["POST %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % host.port,
             "Content-Type: application/json"]
    if password:
        lines.append("Authorization: " + host.auth)
    if length is not None:
        lines.append("Content-Length: %d" % length)
    pads = fields - (len(lines) - 1)
    if pads > 0:
        room = (H1_HEAD_BYTES - sum(len(line) + 2 for line in lines) - 2 -
                pads * len("x-pad00: \r\n"))
        values = [room // pads + (1 if i < room % pads else 0) for i in range(pads)]
        lines += ["x-pad%02d: %s" % (i, "v" * size) for i, size in enumerate(values)]
    head = ("\r\n".join(lines) + "\r\n\r\n").encode()
    assert pads <= 0 or len(head) == H1_HEAD_BYTES
    return head if end else head[:-2]


def hold_connection(open_one, stop, counts):
    """One connection after another: open_one() connects and sends what the
    host is to keep; then reads (and drops) until the host closes it, opened
    again at once, until stop is set."""
    while not stop.is_set():
        try:
            sock = open_one()
        except (OSError, ssl.SSLError, ConnectionError, SystemExit):
            counts["failed"] += 1
            stop.wait(0.05)
            continue
        counts["opened"] += 1
        sock.settimeout(0.5)
        try:
            while not stop.is_set():
                try:
                    if not sock.recv(1 << 16):
                        counts["closed by the host"] += 1
                        break
                except socket.timeout:
                    continue
        except (OSError, ssl.SSLError):
            counts["closed by the host"] += 1
        finally:
            sock.close()


class Holders:
    """`count` threads of hold_connection(open_one) until stop()."""

    def __init__(self, count, open_one):
        self.stopping = threading.Event()
        self.counts = [collections.Counter() for _ in range(count)]
        self.threads = [threading.Thread(target=hold_connection, daemon=True,
                                         args=(open_one, self.stopping, self.counts[i]))
                        for i in range(count)]
        for thread in self.threads:
            thread.start()

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(10)
        total = sum(self.counts, collections.Counter())
        say("holders", "%d connections opened, %d closed by the host, %d connects failed"
            % (total["opened"], total["closed by the host"], total["failed"]))


def hold_beside_tries(host, count, open_one, seconds):
    """count holders of open_one() for `seconds` s beside authorized GETs
    every 0.5 s; RSS peak while they ran and 5 s after they closed."""
    host.rss.reset_peak()
    holders = Holders(count, open_one)
    rows = tries_until(host, time.monotonic() + seconds)
    say("rss while held", mib(host.rss.now()))
    holders.stop()
    report_tries(rows)
    say("rss peak while they ran", "%s (%.1f s in)" % (mib(host.rss.peak), host.rss.peak_at))
    time.sleep(5)
    say("rss 5 s after they closed", mib(host.rss.now()))
    say("load average", " ".join(open("/proc/loadavg").read().split()[:3]))


def h1_heads(host, count=HOLDERS, seconds=40):
    # 62 TLS HTTP/1.1 connections without the password, each a head of 100
    # fields and 16,381 bytes, all but its last line end, then nothing;
    # opened again when closed.
    head = h1_head(host, TREE_ROUTE, False, end=False)
    say("case", "%d connections without the password, a head of %d bytes and %d fields "
        "cut short, %d s, authorized GETs meanwhile" % (count, len(head), H1_HEAD_FIELDS,
                                                        seconds))

    def open_one():
        sock = host.tls_socket("http/1.1", 0)
        sock.sendall(head)
        return sock
    hold_beside_tries(host, count, open_one, seconds)


def h1_body_sender(host, password, fields=4):
    """open_one of a connection that sends a whole head (with or without the
    password) whose Content-Length fills the receive buffer, and all of the
    body but its last byte."""
    # Five digits either way: the head's size does not change with them.
    length = H1_BUFFER_BYTES - len(h1_head(host, TREE_ROUTE, password, H1_BUFFER_BYTES,
                                           fields=fields))
    head = h1_head(host, TREE_ROUTE, password, length, fields=fields)
    body = b"7" * (length - 1)

    def open_one():
        sock = host.tls_socket("http/1.1", 0)
        sock.sendall(head + body)
        return sock
    return open_one


def h1_bodies(password):
    def case(host, count=HOLDERS, seconds=40):
        # 62 TLS HTTP/1.1 connections, each a POST whose head and body fill
        # the 64 KiB receive buffer, all of it but the body's last byte,
        # then nothing; opened again when closed.
        say("case", "%d connections %s the password, head and body 65,536 bytes less the "
            "body's last, %d s, authorized GETs meanwhile"
            % (count, "with" if password else "without", seconds))
        hold_beside_tries(host, count, h1_body_sender(host, password), seconds)
    return case


WAMP_PREFIXES = 256         # kMaxWampPrefixes
WAMP_PREFIX_BYTES = 65536   # kMaxWampPrefixBytes


def wamp_prefix_frames():
    """PREFIX messages: 256 of 256 bytes (prefix and URI), a connection's
    bounds, then 44 more the host does not keep."""
    frames = []
    for i in range(WAMP_PREFIXES + 44):
        prefix = "p%04d" % i
        uri = "http://p.test/" + "u" * (WAMP_PREFIX_BYTES // WAMP_PREFIXES - len(prefix) - 14)
        frames.append(ws_frame(1, json.dumps([1, prefix, uri]).encode()))
    return b"".join(frames)


def ws_bodies(host, count=HOLDERS - 1, seconds=40):
    # 61 WAMP connections with the password, each 256 PREFIX messages of
    # 256 bytes (and 44 more), a Subscribe, then a text message cut short:
    # 65,535 bytes of fragments without FIN, and a continuation frame
    # announcing 65,536 bytes with 65,535 of them.
    say("case", "%d WAMP connections with the password: 300 PREFIX, a Subscribe, then a "
        "message of 65,535 bytes in fragments and a frame of 65,535 of 65,536 bytes, %d s, "
        "authorized GETs meanwhile" % (count, seconds))
    piece = b"[" * 16384
    fragments = (ws_frame(1, piece, fin=False) + ws_frame(0, piece, fin=False) * 2 +
                 ws_frame(0, piece[:16383], fin=False))
    cut = ws_frame(0, b"[" * 65535, fin=False, declared=65536)
    prefixes = wamp_prefix_frames()
    subscribe = ws_frame(1, b'[2,"c","Subscribe","OnJsonApiEvent",3]')

    def open_one():
        sock, _, _ = wamp_upgrade(host, host.tls_socket("http/1.1", 0))
        sock.sendall(prefixes + subscribe + fragments + cut)
        return sock
    hold_beside_tries(host, count, open_one, seconds)


def held_heads(host, strangers=21, posters=40):
    # While 40 x 8 HTTP/2 streams POST the request-trees MessagePack body and
    # read nothing (the trees past kHostRequestBytes: requests are held
    # back), 21 HTTP/1.1 connections without the password send a head of
    # 100 fields and 16,383 bytes and a body of 49,153 bytes less its last;
    # opened again when closed. Their heads are judged while held.
    say("case", "%d HTTP/1.1 connections without the password (a head of %d bytes, a body "
        "filling the receive buffer less its last byte) beside %d x 8 never-reading "
        "request-trees POSTs" % (strangers, H1_HEAD_BYTES, posters))
    holders = Holders(strangers, h1_body_sender(host, False, H1_HEAD_FIELDS))
    try:
        never_reading_posts(host, TREE_ROUTE, tree_bodies()[0], "application/x-msgpack",
                            posters)
    finally:
        holders.stop()


# --- Caller state behind single routes

def perf_samples(host, processes=70, samples=3600):
    # 70 child processes; each registered with POST /performance/v1/process/
    # {pid} (64 are kept), then windows of 3,600 samples (and 3,601 asked).
    children = [subprocess.Popen(["sleep", "600"]) for _ in range(processes)]
    try:
        host.rss.reset_peak()
        conn = host.https()
        statuses = collections.Counter()
        refusal = b""
        for child in children:
            status, answer = host.request(conn, "POST", "/performance/v1/process/%d" % child.pid)
            statuses[status] += 1
            if status >= 400:
                refusal = answer[:200]
        say("processes registered", ", ".join("%d x %d" % (n, status)
                                              for status, n in sorted(statuses.items())))
        if refusal:
            say("  refused", refusal)
        for count in (samples, samples + 1):
            status, answer = host.request(
                conn, "POST", "/performance/v1/report/restart?sampleLength=1&sampleCount=%d"
                % count)
            say("restart with %d samples" % count, "%d, %d bytes%s"
                % (status, len(answer), "" if status < 400 else " %r" % answer[:200]))
        time.sleep(3)
        start = time.monotonic()
        status, answer = host.request(conn, "GET", "/performance/v1/report")
        say("report", "%d, %d bytes in %.2f s" % (status, len(answer), time.monotonic() - start))
        conn.close()
        say("rss with the windows", mib(host.rss.now()))
    finally:
        for child in children:
            child.kill()
            child.wait()


JAR_FILL = b"z" * 1370


def cookie_jar(host):
    # Cookies of 1,370-byte values (3,000 of them about 4 MiB), 15 a POST
    # until the jar refuses one, then one a POST until it refuses again.
    conn = host.https()
    stored = 0
    for size in (15, 1):
        while True:
            cookies = b",".join(cookie(i, JAR_FILL) for i in range(stored, stored + size))
            status, answer = host.request(conn, "POST", "/cookie-jar/v1/cookies",
                                          b"[" + cookies + b"]")
            if status != 204:
                say("%d a POST refused after %d cookies" % (size, stored),
                    "%d %r" % (status, answer[:200]))
                break
            stored += size
    start = time.monotonic()
    status, answer = host.request(conn, "GET", "/cookie-jar/v1/cookies")
    say("jar", "%d, %d cookies, %d bytes in %.2f s" % (
        status, len(read_answer(answer, json.loads)) if status == 200 else 0, len(answer),
        time.monotonic() - start))
    conn.close()
    say("rss with the jar full", mib(host.rss.now()))


def held_for_callers(host, count, request, connections=8, after=10):
    """count requests from `connections` keep-alive TLS HTTP/1.1 connections,
    request(i) giving request i's (method, path, body, extra headers); the
    answers by status, the RSS once they are answered and `after` s after the
    connections closed."""
    statuses = collections.Counter()
    refusals = collections.Counter()
    lock = threading.Lock()

    def work(first):
        conn = host.https()
        for i in range(first, count, connections):
            method, path, body, extra = request(i)
            headers = {"Authorization": host.auth}
            headers.update(extra)
            if body is not None:
                headers["Content-Type"] = "application/json"
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            answer = resp.read()
            with lock:
                statuses[resp.status] += 1
                if resp.status >= 400:
                    refusals[answer[:200]] += 1
        conn.close()

    start = time.monotonic()
    errors = run_in_threads(list(range(connections)), work)
    say("requests", "%d in %.1f s" % (count, time.monotonic() - start))
    say("statuses", ", ".join("%d x %d" % (n, status) for status, n in sorted(statuses.items())))
    for answer, n in refusals.most_common(2):
        say("  refused", "%d x %r" % (n, answer))
    for error in list(errors.values())[:3]:
        say("  client error", error)
    say("rss after", mib(host.rss.now()))
    time.sleep(after)
    say("rss %d s after close" % after, mib(host.rss.now()))


def common_data(count):
    body = json.dumps("x" * 65000).encode()

    def case(host, connections=8):
        held_for_callers(host, count, lambda i: (
            "POST", "/telemetry/v1/common-data/c%d" % i, body, {}), connections)
    return case


COMMON_DATA_KEYS = 64          # kMaxCommonDataKeys
COMMON_DATA_KEY_BYTES = 128     # kMaxCommonDataKeyBytes
COMMON_DATA_VALUE_BYTES = 1024  # kMaxCommonDataValueBytes


def common_data_key(i):
    return ("k%d-" % i).ljust(COMMON_DATA_KEY_BYTES, "k")


def common_data_bound(host, connections=8, count=3000):
    # 3,000 POSTs of 128 keys of 128 bytes in turn (64 are kept, the other
    # new keys refused, the kept ones replaced), each a JSON text of 1,024
    # characters, from 8 keep-alive TLS connections.
    body = json.dumps("y" * COMMON_DATA_VALUE_BYTES).encode()
    held_for_callers(host, count, lambda i: (
        "POST", "/telemetry/v1/common-data/" + common_data_key(i % (2 * COMMON_DATA_KEYS)),
        body, {}), connections)


def caller_names(size=15000):
    """3,000 GETs with distinct x-kest-source names of `size` bytes."""
    def case(host, connections=8):
        held_for_callers(host, 3000, lambda i: (
            "GET", "/kestclient/app-port", None,
            {"x-kest-source": ("s%d-" % i).ljust(size, "x")}), connections)
    return case


def trace_modules(size=60000):
    """3,000 trace modules with distinct names of `size` bytes."""
    def case(host, connections=8):
        def request(i):
            body = json.dumps({"moduleId": 100000 + i, "name": ("m%d-" % i).ljust(size, "x"),
                               "type": "kFrontEndPlugin", "threadingModel": "kParallel"})
            return "POST", "/tracing/v1/trace/module", body.encode(), {}
        held_for_callers(host, 3000, request, connections)
    return case


# --- Every holder at once

def held_bytes_bound():
    """kHostHeldBytes in MiB as remoting/server/AnswerBudget.h asserts it
    (1,636 when the file cannot be read)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "remoting", "server",
                        "AnswerBudget.h")
    try:
        with open(path) as header:
            found = re.search(r"kHostHeldBytes == size_t\{(\d+)\} << 20", header.read())
    except OSError:
        found = None
    return int(found.group(1)) if found else 1636


def all_rows_setup(host):
    """What the loads below need stored: the cookie jar to its bound, then
    the settings file (one file of 4 MiB) with m until it is full (413)."""
    cookie_jar(host)
    waiting_results_setup(host)


def jar_events(host):
    # The jar full: one cookie stored again 300 times, each firing the whole
    # jar (about 4 MiB) to four subscribers that never read, for 60 s.
    body = b"[" + cookie(0, JAR_FILL) + b"]"
    events(host, lambda n: ("/cookie-jar/v1/cookies", body), 300, hold=60)


def fired_events(host, subscribers=6, connections=8, seconds=40):
    """The cookie jar filled (about 4.7 MB of JSON), then six WAMP
    subscribers of OnJsonApiEvent that read every event, and 8 keep-alive TLS
    connections storing one cookie again as fast as answered for 40 s: each
    store fires the whole jar, and the payload copies wait for the server
    thread, busy making the forms. The posts answered, and the events each
    subscriber got (each post fires one on OnJsonApiEvent)."""
    cookie_jar(host)
    body = b"[" + cookie(0, JAR_FILL) + b"]"
    stop = time.monotonic() + seconds
    received = [0] * subscribers
    socks = [wamp_subscriber(host)[0] for _ in range(subscribers)]

    def read_events(index):
        # Whole frames from a bytearray, so a 4.7 MB event costs no copies
        # per chunk.
        sock = socks[index]
        sock.settimeout(1.0)
        buffer = bytearray()
        at = 0
        while True:
            try:
                chunk = sock.recv(1 << 20)
            except socket.timeout:
                if time.monotonic() > stop + 30:
                    return
                continue
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            while len(buffer) - at >= 2:
                n = buffer[at + 1] & 0x7F
                head = 2
                if n == 126:
                    head = 4
                elif n == 127:
                    head = 10
                if len(buffer) - at < head:
                    break
                if n == 126:
                    n = struct.unpack(">H", buffer[at + 2:at + 4])[0]
                elif n == 127:
                    n = struct.unpack(">Q", buffer[at + 2:at + 10])[0]
                if len(buffer) - at < head + n:
                    break
                if buffer[at] & 0x80:  # the last frame of a message
                    received[index] += 1
                at += head + n
            if at > (8 << 20):
                del buffer[:at]
                at = 0

    readers = [threading.Thread(target=read_events, args=(i,), daemon=True)
               for i in range(subscribers)]
    for reader in readers:
        reader.start()
    host.rss.reset_peak()
    statuses = collections.Counter()
    lock = threading.Lock()

    def work(_):
        conn = host.https()
        while time.monotonic() < stop:
            status, _ = host.request(conn, "POST", "/cookie-jar/v1/cookies", body)
            with lock:
                statuses[status] += 1
        conn.close()

    start = time.monotonic()
    errors = run_in_threads(list(range(connections)), work)
    say("posts", "%d in %.1f s" % (sum(statuses.values()), time.monotonic() - start))
    say("statuses", ", ".join("%d x %d" % (n, status) for status, n in sorted(statuses.items())))
    for error in list(errors.values())[:3]:
        say("  client error", error)
    say("rss peak while posting", "%s (%.1f s in)" % (mib(host.rss.peak), host.rss.peak_at))
    # The subscribers read what is still on its way.
    wait_until = time.monotonic() + 30
    posted = statuses.get(204, 0)
    while time.monotonic() < wait_until and min(received) < posted:
        time.sleep(0.5)
    say("events received", "%s of %d posts stored" % (", ".join(map(str, received)), posted))
    for sock in socks:
        sock.close()


PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207


def thread_named(pid, name):
    """The id of the process's thread of that name, or None."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                if comm.read().strip() == name:
                    return int(tid)
        except OSError:
            continue
    return None


def trace_poster(host, body, stop, statuses, lock):
    """A connection's loop: POST a trace event until `stop`, counting the
    answers' statuses."""
    def work(_):
        conn = host.https()
        headers = {"Authorization": host.auth, "Content-Type": "application/json"}
        while time.monotonic() < stop:
            conn.request("POST", "/tracing/v1/trace/event", body=body, headers=headers)
            resp = conn.getresponse()
            resp.read()
            with lock:
                statuses[resp.status] += 1
        conn.close()
    return work


def trace_records(host, seconds=40, held=20, connections=8):
    """8 keep-alive TLS connections post trace events of five 4,096-character
    texts (records of 20 KiB, as large as the API keeps) as fast as answered
    for 40 s, while the host's tracing worker is stopped (ptrace) for the
    first 20 s: the records wait for it. RSS while held and after."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    tid = thread_named(host.rss.pid, "Tracing")
    if tid is None:
        say("tracing worker", "not found")
        return
    if libc.ptrace(PTRACE_SEIZE, tid, None, None) != 0 or \
            libc.ptrace(PTRACE_INTERRUPT, tid, None, None) != 0:
        say("tracing worker", "cannot stop it: %s" % os.strerror(ctypes.get_errno()))
        return
    os.waitpid(tid, 0x40000000)  # __WALL: the thread's stop
    say("tracing worker", "thread %d stopped for %d s" % (tid, held))
    text = "x" * 4096
    body = json.dumps({"when": 0, "name": text, "src": text, "dest": text, "tags": text,
                       "details": text}).encode()
    statuses = collections.Counter()
    lock = threading.Lock()
    start = time.monotonic()
    stop = start + seconds

    work = trace_poster(host, body, stop, statuses, lock)

    host.rss.reset_peak()
    posters = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(connections)]
    for poster in posters:
        poster.start()
    time.sleep(held)
    say("rss peak while the worker is stopped", "%s (%d posts)" % (
        mib(host.rss.peak), sum(statuses.values())))
    # ptrace calls come from the thread that seized the worker.
    libc.ptrace(PTRACE_DETACH, tid, None, None)
    for poster in posters:
        poster.join()
    say("posts", "%d in %.1f s" % (sum(statuses.values()), time.monotonic() - start))
    say("statuses", ", ".join("%d x %d" % (n, status) for status, n in sorted(statuses.items())))
    time.sleep(1)
    say("rss after", mib(host.rss.now()))


# Each holder's load: (case, seconds after the start, load(host)), each run
# in a process of its own beside the others. Connections are shared out so
# that the admitted ones stay within kMaxConnections (62); the rest are
# strangers the host evicts or ends at the handshake deadline, started once
# the others have connected. The held connections stay while the pools fill.
HELD_SECONDS = 150
ALL_ROWS = [
    ("common-data/bound", 0, lambda host: common_data_bound(host, 4)),
    ("caller-names/bound", 0, lambda host: caller_names(128)(host, 4)),
    ("trace-modules/bound", 0, lambda host: trace_modules(256)(host, 4)),
    ("perf-samples", 0, perf_samples),
    ("events", 0, jar_events),
    ("batch-yaml", 0, batch_yaml_batch),
    ("waiting-results", 0, lambda host: waiting_results_load(host, 12)),
    ("request-trees/msgpack", 0, lambda host: never_reading_posts(
        host, TREE_ROUTE, tree_bodies()[0], "application/x-msgpack", 10)),
    ("ws-bodies", 0, lambda host: ws_bodies(host, 6, HELD_SECONDS)),
    ("h1-heads", 5, lambda host: h1_heads(host, 4, HELD_SECONDS)),
    ("h1-bodies/stranger", 5, lambda host: h1_bodies(False)(host, 4, HELD_SECONDS)),
    ("h1-bodies/password", 5, lambda host: h1_bodies(True)(host, 4, HELD_SECONDS)),
    ("h2-strangers/fields", 10, h2_strangers("fields")),
    ("h2-bodies/alone", 0, h2_bodies(99, 0, connections=6, hold=HELD_SECONDS)),
    ("trace-file", 0, lambda host: trace_file(host, connections=2)),
    # Telemetry events wait for a collector only with --telvar-endpoint: the
    # telemetry-stalled case fills that holder on its own.
]


def run_row(args, name, delay, load):
    """A row's load in a process of its own, with a host sampler of its own."""
    global PREFIX
    PREFIX = "[%s] " % name
    time.sleep(delay)
    host = Host(args)
    failed = False
    try:
        load(host)
    except BaseException as error:  # reported; the other rows go on
        say("failed", "%s: %s" % (type(error).__name__, error))
        failed = True
    finally:
        host.rss.stop()
        say("rss peak while it ran", "%s (%.1f s in)" % (mib(host.rss.peak), host.rss.peak_at))
    if failed:
        raise SystemExit(1)


def all_rows(host, args):
    # Every holder filled at once: the setup, then each row's load in a
    # process of its own, all together; the RSS peak against kHostHeldBytes.
    all_rows_setup(host)
    say("rss after setup", mib(host.rss.now()))
    host.rss.reset_peak()
    context = multiprocessing.get_context("fork")
    # Not daemons: a row may start processes of its own (h2-strangers).
    procs = [context.Process(target=run_row, args=(args, name, delay, load))
             for name, delay, load in ALL_ROWS]
    start = time.monotonic()
    for proc in procs:
        proc.start()
    for proc in procs:
        proc.join(max(1.0, start + 600 - time.monotonic()))
        if proc.is_alive():
            proc.terminate()
            proc.join(5)
    bound = held_bytes_bound()
    say("rows", "%d loads in %.1f s" % (len(procs), time.monotonic() - start))
    say("rss peak of all rows", "%s (%.1f s in), %.0f %% of kHostHeldBytes (%d MiB)"
        % (mib(host.rss.peak), host.rss.peak_at, 100.0 * host.rss.peak / (bound * MIB), bound))
    say("load average", " ".join(open("/proc/loadavg").read().split()[:3]))
    failed = [row[0] for row, proc in zip(ALL_ROWS, procs) if proc.exitcode != 0]
    if failed:
        raise SystemExit("rows failed: " + ", ".join(failed))


def open_file_ending(pid, suffix):
    """The path of the file the process has open whose name ends with
    suffix, from /proc/PID/fd; None when there is none."""
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return None
    for name in names:
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.endswith(suffix):
            return target
    return None


def file_size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def trace_file(host, seconds=40, connections=8):
    """8 keep-alive TLS connections post a trace event of 60,000 characters
    of details as fast as they are answered for 40 s; the run's trace file
    every 10 s, and once the next batch was written after the last post."""
    path = open_file_ending(host.rss.pid, "-tracing.json")
    say("trace file", path or "none open")
    body = json.dumps({"when": 0, "name": "n", "src": "s", "dest": "d", "tags": "t",
                       "details": "x" * 60000}).encode()
    statuses = collections.Counter()
    lock = threading.Lock()
    stop = time.monotonic() + seconds

    work = trace_poster(host, body, stop, statuses, lock)

    start = time.monotonic()
    before = file_size(path) if path else 0
    points = []

    def sample():
        while time.monotonic() < stop:
            time.sleep(min(10.0, max(0.0, stop - time.monotonic())))
            points.append("%.0f s %s" % (time.monotonic() - start,
                                         mib(file_size(path) if path else 0)))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    errors = run_in_threads(list(range(connections)), work)
    sampler.join(timeout=15)
    say("trace file over time", ", ".join(points))
    elapsed = time.monotonic() - start
    say("requests", "%d in %.1f s (%.0f MiB of bodies)" % (
        sum(statuses.values()), elapsed, sum(statuses.values()) * len(body) / MIB))
    say("statuses", ", ".join("%d x %d" % (n, status) for status, n in sorted(statuses.items())))
    for error in list(errors.values())[:3]:
        say("  client error", error)
    time.sleep(1)  # the tracing worker writes every 100 ms
    after = file_size(path) if path else 0
    say("trace file after %d s" % seconds, "%s (grew %s)" % (mib(after), mib(after - before)))
    disk = os.statvfs(os.path.dirname(path) if path else "/")
    say("free disk", mib(disk.f_bavail * disk.f_frsize))

def refusal_log(host, seconds=40, connections=8):
    """8 threads open a new TLS connection for each GET without the
    password, as fast as answered, for 40 s: the run log's growth (refusal
    lines: 5 a kind a connection a second, then a count)."""
    path = open_file_ending(host.rss.pid, ".log")
    say("run log", path or "none open")
    statuses = collections.Counter()
    lock = threading.Lock()
    stop = time.monotonic() + seconds

    def work(_):
        while time.monotonic() < stop:
            conn = host.https()
            conn.request("GET", "/kestclient/app-port")
            resp = conn.getresponse()
            resp.read()
            conn.close()
            with lock:
                statuses[resp.status] += 1

    before = file_size(path) if path else 0
    start = time.monotonic()
    errors = run_in_threads(list(range(connections)), work)
    say("requests", "%d in %.1f s" % (sum(statuses.values()), time.monotonic() - start))
    say("statuses", ", ".join("%d x %d" % (n, status) for status, n in sorted(statuses.items())))
    for error in list(errors.values())[:3]:
        say("  client error", error)
    time.sleep(2)  # the log's writer passes every second
    grown = (file_size(path) if path else 0) - before
    say("run log grew", "%d bytes in %d s (%.0f bytes a refusal)" % (
        grown, seconds, grown / max(1, sum(statuses.values()))))


def remote_log(host, seconds=20):
    """A caller starts the buffered remote log target at its lowest level
    (LoggingStart), then refusals fill the host's log for 20 s as in
    refusal_log; RSS, and what LoggingGetEntries hands back."""
    conn = host.https()

    def call(method, params):
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1})
        return host.request(conn, "POST", "/", body.encode())

    status, answer = call("LoggingStart", [True, "Okay"])
    say("LoggingStart", "%d %r" % (status, answer[:200]))
    host.rss.reset_peak()
    refusal_log(host, seconds)
    status, answer = call("LoggingGetEntries", [])
    entries = json.loads(answer).get("result", []) if status == 200 else []
    say("entries", "%d, %d bytes of answer (at most 1,000 of 4 KiB kept)" % (len(entries),
                                                                           len(answer)))
    say("rss peak while they ran", "%s (%.1f s in)" % (mib(host.rss.peak), host.rss.peak_at))
    conn.close()


def telemetry_stalled(host):
    """The host's collector (--telvar-endpoint, see --stalled-collector)
    takes connections and never reads: 64 common values of 1,024 characters
    under 128-byte keys, then 30,000 events of 65,000 characters from 8
    keep-alive connections."""
    value = json.dumps("v" * 1024).encode()
    conn = host.https()
    statuses = collections.Counter()
    for i in range(64):
        key = ("k%d" % i).ljust(128, "k")
        statuses[host.request(conn, "POST", "/telemetry/v1/common-data/" + key, value)[0]] += 1
    conn.close()
    say("common data", ", ".join("%d x %d" % (n, status) for status, n in sorted(statuses.items())))
    event = json.dumps({"d": "y" * 65000}).encode()
    held_for_callers(host, 30000, lambda i: ("POST", "/telemetry/v1/events/e", event, {}),
                     after=20)


def stalled_collector():
    """A collector that takes connections and never reads them, until ended."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    held = []
    while True:
        held.append(listener.accept()[0])


CASES = {
    "batch-msgpack": batch_msgpack,
    "batch-texts": batch_texts,
    "batch-large": batch_large,
    "batch-yaml": batch_yaml,
    "events": events,
    "withheld": withheld,
    "slow-reader": slow_reader,
    "h2-readers": h2_readers,
    "bare-flood": bare_flood,
    "request-trees/msgpack": request_trees_msgpack,
    "request-trees/yaml": request_trees_yaml,
    "request-trees/batch": request_trees_batch,
    "alias-batch": alias_batch,
    "waiting-results": waiting_results,
    "waiting-results/yaml": waiting_results_yaml,
    "h2-answered/path": h2_answered("path"),
    "h2-answered/fields": h2_answered("fields"),
    "partly-sent/h2": partly_h2("h2"),
    "partly-sent/h2-trickle": partly_h2("h2-trickle"),
    "partly-sent/h1": partly_batch("h1"),
    "partly-sent/ws": partly_batch("ws"),
    "dribbling": dribbling,
    "h2-strangers/fields": h2_strangers("fields"),
    "h2-strangers/no-scheme": h2_strangers("no-scheme"),
    "h2-strangers/no-method": h2_strangers("no-method"),
    "h2-strangers/no-path": h2_strangers("no-path"),
    "h2-strangers/route-errors": h2_strangers("route-errors"),
    "h2-strangers/reset-flood": h2_strangers("reset-flood"),
    "h2-bodies/gets": h2_bodies(92, 8),
    "h2-bodies/alone": h2_bodies(99, 0),
    "h2-bodies/declared": h2_declared(),
    "h2-bodies/stalled": h2_stalled(),
    "common-data/6000": common_data(6000),
    "common-data/20000": common_data(20000),
    "common-data/bound": common_data_bound,
    "caller-names": caller_names(),
    "caller-names/bound": caller_names(128),
    "trace-modules": trace_modules(),
    "trace-modules/bound": trace_modules(256),
    "h1-heads": h1_heads,
    "h1-bodies/stranger": h1_bodies(False),
    "h1-bodies/password": h1_bodies(True),
    "ws-bodies": ws_bodies,
    "held-heads": held_heads,
    "perf-samples": perf_samples,
    "cookie-jar": cookie_jar,
    "all-rows": all_rows,
    "trace-file": trace_file,
    "trace-records": trace_records,
    "fired-events": fired_events,
    "refusal-log": refusal_log,
    "remote-log": remote_log,
    "telemetry-stalled": telemetry_stalled,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stalled-collector", action="store_true")
    parser.add_argument("--port", type=int)
    parser.add_argument("--password")
    parser.add_argument("--ca")
    parser.add_argument("--pid", type=int)
    parser.add_argument("--case", choices=sorted(CASES))
    parser.add_argument("--answer-format", choices=sorted(ANSWER_FORMATS),
                        help="the answers' format every request asks for")
    parser.add_argument("--rss-limit-mib", type=int,
                        default=int(os.environ.get("HOST_MEMORY_RSS_LIMIT_MIB", "8192")))
    args = parser.parse_args()
    if args.stalled_collector:
        stalled_collector()
        return
    if None in (args.port, args.password, args.ca, args.pid, args.case):
        parser.error("--port, --password, --ca, --pid and --case are required")
    global ACCEPT
    if args.answer_format:
        ACCEPT = ANSWER_FORMATS[args.answer_format]
        say("answers asked for in", ACCEPT)
    host = Host(args)
    say("rss idle", mib(host.rss.idle))
    try:
        if args.case == "all-rows":
            all_rows(host, args)
        else:
            CASES[args.case](host)
    finally:
        host.rss.stop()
        say("rss peak", "%s (%.1f s in)" % (mib(host.rss.peak), host.rss.peak_at))
        say("rss at the end", mib(host.rss.now()))
        if host.rss.killed_at:
            say("host killed", "at %s (the limit: %s)" % (mib(host.rss.killed_at),
                                                          mib(host.rss.limit)))


if __name__ == "__main__":
    main()
