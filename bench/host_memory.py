"""Hostile local clients against a running host, one case a run, with the
host's resident memory sampled from /proc/PID/status every 50 ms: idle (before
the case), after the case's setup, and the peak while it runs.

usage: host_memory.py --port P --password PW --ca CA_FILE --pid PID --case NAME
                      [--rss-limit-mib N]

Cases (bench/host_memory.sh lists them): batch-msgpack, batch-texts,
batch-large, batch-yaml, events, withheld, slow-reader, h2-readers,
bare-flood, dribbling, request-trees/msgpack, request-trees/yaml,
request-trees/batch, alias-batch, waiting-results, h2-strangers,
h2-bodies/gets, h2-bodies/alone,
common-data/6000, common-data/20000, caller-names, trace-modules. Prints
"name: value" lines. A host past
the RSS limit (HOST_MEMORY_RSS_LIMIT_MIB, default 8192) is killed and the
case cut short.
Every socket, process and wait is bounded; loopback only."""

import argparse
import base64
import collections
import http.client
import json
import multiprocessing
import os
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


def say(name, value):
    print("%s: %s" % (name, value), flush=True)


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
        return ["curl", "-sS", "--cacert", self.ca, "-u", "kest:" + self.password]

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
        items = msgpack.unpackb(answer, raw=False, unicode_errors="surrogateescape")
    report_batch(host, status, answer, seconds, items)


def cookie(i):
    value = b"\xff" * 3990 + str(i).encode()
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
        loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
        items = yaml.load(answer, Loader=loader)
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
        report_batch(host, status, answer, seconds, read(answer) if status == 200 else None)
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

def ws_frame(opcode, payload):
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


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
    sock = host.tls_socket("http/1.1", 4096)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Protocol: wamp\r\nOrigin: https://127.0.0.1:%d\r\n"
                  "Authorization: %s\r\n\r\n" % (host.port, key, host.port, host.auth)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise SystemExit("upgrade refused")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise SystemExit("upgrade answered %r" % head[:200])
    welcome, rest = ws_read_message(sock, rest)
    sock.sendall(ws_frame(1, b'[2,"c","Subscribe","OnJsonApiEvent",3]'))
    answer, rest = ws_read_message(sock, rest)
    return sock, welcome, answer


def events(host):
    subscribers = [wamp_subscriber(host) for _ in range(4)]
    say("subscribe answer", subscribers[0][2][:60])
    host.rss.reset_peak()
    start = time.monotonic()
    body = ones(32000, lambda i: i % 10)
    conn = host.https()
    for n in range(1200):
        path = SETTINGS + ("ev/a" if n % 2 == 0 else "ev/b")
        status, answer = host.request(conn, "POST", path, body)
        if status != 204:
            say("post %d" % n, "%d %r" % (status, answer[:200]))
            break
    say("posts", "1200 of %d bytes in %.1f s" % (len(body), time.monotonic() - start))
    time.sleep(3)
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
                                ("authorization", host.auth)])
        frames.append(h2_frame(1, 0x5, 1 + 2 * i, block))
    sock.sendall(b"".join(frames))
    return sock


def h1_never_reader(host, path):
    sock = host.tls_socket("http/1.1", 4096)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n\r\n"
                  % (path, host.port, host.auth)).encode())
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


def fill_empty_maps(host):
    """The settings file m filled with values of 43,687 empty maps (array32,
    43,692 bytes each) until it answers 413 (six values)."""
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
                                                 "Accept": "application/json"})
    resp = conn.getresponse()
    answer = resp.read()
    conn.close()
    say("settings values", "%d of %d empty maps (%d bytes each), then 413"
        % (values, EMPTY_MAPS, len(body)))
    say("GET answer", "%d, %d bytes of JSON" % (resp.status, len(answer)))
    say("rss after setup", mib(host.rss.now()))


def waiting_results(host):
    # The settings file m as fill_empty_maps leaves it, then 61 x 8 streams
    # GET the whole file as JSON, reading nothing for 40 s.
    fill_empty_maps(host)
    never_reading_posts(host, SETTINGS + "m", b"", None, 61, hold=40, method="GET",
                        accept="application/json")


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
            fill_empty_maps(host)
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


def h2_literal(name, value):
    """A literal field without indexing and without Huffman coding (names and
    values under 127 bytes): the same bytes whatever came before."""
    name, value = name.encode(), value.encode()
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def stranger_bytes(port):
    """What one stranger sends after the greeting: on streams 1..199 HEADERS
    (POST install-settings/t/k, content-type, 1,700 fields h<i>: v; END_HEADERS,
    no END_STREAM) and 65,536 bytes of DATA (no END_STREAM)."""
    block = b"".join(h2_literal(n, v) for n, v in (
        (":method", "POST"), (":scheme", "https"), (":path", TREE_ROUTE),
        (":authority", "127.0.0.1:%d" % port), ("content-type", "application/json")))
    block += b"".join(h2_literal("h%d" % i, "v") for i in range(STRANGER_FIELDS))
    assert len(block) <= 16384
    piece = b"7" * 16384
    frames = []
    for i in range(STRANGER_STREAMS):
        stream = 1 + 2 * i
        frames.append(h2_frame(1, 0x4, stream, block))
        frames.extend(h2_frame(0, 0, stream, piece) for _ in range(4))
    return b"".join(frames)


def stranger(port, ca, payload, stop, counts):
    """One connection after another: TLS "h2", the preface and SETTINGS, the
    host's greeting read, then payload, then reading what comes (counted)
    until the host closes it; opened again at once, until stop is set."""
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["h2"])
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
            sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b""))
            # The host's SETTINGS opens the streams' windows.
            while len(buffer) < 9 or buffer[3] != 4:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionError
                buffer += chunk
            sock.sendall(h2_frame(4, 1, 0, b""))
            sock.sendall(payload)
            sock.settimeout(0.5)
            while not stop.is_set():
                try:
                    chunk = sock.recv(1 << 20)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                buffer += chunk
                while len(buffer) >= 9 and len(buffer) >= 9 + int.from_bytes(buffer[:3], "big"):
                    kind = buffer[3]
                    if kind in (1, 3, 7):
                        counts[{1: "headers", 3: "resets", 7: "goaways"}[kind]] += 1
                    del buffer[:9 + int.from_bytes(buffer[:3], "big")]
        except (OSError, ssl.SSLError, ConnectionError):
            pass
        finally:
            sock.close()


def strangers(port, ca, stop, shared):
    """STRANGERS threads of stranger(); their counts added to shared."""
    payload = stranger_bytes(port)
    counts = [collections.Counter() for _ in range(STRANGERS)]
    threads = [threading.Thread(target=stranger, args=(port, ca, payload, stop, counts[i]),
                                daemon=True) for i in range(STRANGERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    total = sum(counts, collections.Counter())
    for name, value in shared.items():
        with value.get_lock():
            value.value += total[name]


def h2_strangers(host, seconds=40):
    # 62 TLS HTTP/2 connections without the password, each 100 streams of
    # HEADERS with 1,700 small fields and 64 KiB of DATA that never end,
    # opened again when the host closes them; authorized curl GETs on new
    # connections (each at most 5 s) throughout; RSS 5 s after they closed.
    say("case", "%d connections x %d streams (HEADERS of %d fields, 64 KiB DATA, no "
        "END_STREAM) without the password, %d s, authorized GETs meanwhile"
        % (STRANGERS, STRANGER_STREAMS, STRANGER_FIELDS, seconds))
    stop = multiprocessing.Event()
    shared = {name: multiprocessing.Value("q", 0)
              for name in ("opened", "failed", "headers", "resets", "goaways")}
    proc = multiprocessing.Process(target=strangers, daemon=True,
                                   args=(host.port, host.ca, stop, shared))
    start = time.monotonic()

    def tries():
        rows = []
        while time.monotonic() - start < seconds:
            begun = time.monotonic()
            rows.append(authorized_try(host, 5))
            time.sleep(max(0.0, 0.5 - (time.monotonic() - begun)))
        return rows

    rows = run_beside([proc], stop, tries)
    report_tries(rows)
    say("strangers", "%d connections opened, %d connects failed; host sent %d HEADERS, "
        "%d RST_STREAM, %d GOAWAY" % tuple(shared[n].value for n in (
            "opened", "failed", "headers", "resets", "goaways")))
    say("rss peak while they ran", "%s (%.1f s in)" % (mib(host.rss.peak), host.rss.peak_at))
    time.sleep(5)
    say("rss 5 s after they closed", mib(host.rss.now()))


def held_for_callers(host, count, request, connections=8):
    """count requests from `connections` keep-alive TLS HTTP/1.1 connections,
    request(i) giving request i's (method, path, body, extra headers); the
    answers by status, the RSS once they are answered and 10 s after the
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
    time.sleep(10)
    say("rss 10 s after close", mib(host.rss.now()))


def common_data(count):
    body = json.dumps("x" * 65000).encode()

    def case(host):
        held_for_callers(host, count, lambda i: (
            "POST", "/telemetry/v1/common-data/c%d" % i, body, {}))
    return case


def caller_names(host):
    held_for_callers(host, 3000, lambda i: (
        "GET", "/kestclient/app-port", None, {"x-kest-source": "s%d-%s" % (i, "x" * 15000)}))


def trace_modules(host):
    def request(i):
        body = json.dumps({"moduleId": 100000 + i, "name": "m%d-%s" % (i, "x" * 60000),
                           "type": "kFrontEndPlugin", "threadingModel": "kParallel"})
        return "POST", "/tracing/v1/trace/module", body.encode(), {}
    held_for_callers(host, 3000, request)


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
    "dribbling": dribbling,
    "h2-strangers": h2_strangers,
    "h2-bodies/gets": h2_bodies(92, 8),
    "h2-bodies/alone": h2_bodies(99, 0),
    "common-data/6000": common_data(6000),
    "common-data/20000": common_data(20000),
    "caller-names": caller_names,
    "trace-modules": trace_modules,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--rss-limit-mib", type=int,
                        default=int(os.environ.get("HOST_MEMORY_RSS_LIMIT_MIB", "8192")))
    args = parser.parse_args()
    host = Host(args)
    say("rss idle", mib(host.rss.idle))
    try:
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
