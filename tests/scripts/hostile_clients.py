"""Local clients that try to exhaust the host: connections that never finish
their handshake or first request, peers that never read what they asked
for, floods of requests and HTTP/2 control frames, and streamed answers to
fast, slow and many readers. The host serves HTTPS (--ca names its
authority) and plain HTTP on one port; --pid is its process, whose memory
and server-thread CPU time are read from /proc.

Prints one line per failed case and one "figure:" line per measurement.
Every socket, process and wait is bounded by a timeout."""

import argparse
import hashlib
import http.client
import math
import os
import socket
import ssl
import struct
import subprocess
import time

from h2_frames import PREFACE, raw_frame
from http_peer import Cases, basic, expect, expect_eq

TIMEOUT = 10.0
MIB = 1 << 20
PATTERN = b"abcdefghijklmnopqrstuvwxyz"
ENHANCE_YOUR_CALM = 11


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--deadline-ms", type=int, default=10000)
    parser.add_argument("--only", default="")
    return parser.parse_args()


class Host:
    def __init__(self, args):
        self.port = args.port
        self.token = args.token
        self.pid = args.pid
        self.deadline = args.deadline_ms / 1000.0
        self.ca = args.ca
        self.auth = basic("kest", args.token)
        self.tls = ssl.create_default_context(cafile=args.ca)
        self.tls.set_alpn_protocols(["http/1.1"])

    def rss(self):
        """The host's resident memory in bytes."""
        with open("/proc/%d/status" % self.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS")

    def server_cpu(self):
        """CPU seconds of the thread "Remoting" so far."""
        for tid in os.listdir("/proc/%d/task" % self.pid):
            base = "/proc/%d/task/%s/" % (self.pid, tid)
            with open(base + "comm") as comm:
                if comm.read().strip() != "Remoting":
                    continue
            with open(base + "stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        raise AssertionError("no Remoting thread")

    def https(self):
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=TIMEOUT,
                                           context=self.tls)

    def get(self, conn, path):
        conn.request("GET", path, headers={"Authorization": self.auth})
        resp = conn.getresponse()
        return resp.status, resp.read()

    def timed_ping(self, limit):
        """An authorized GET on a new HTTPS connection; its time in seconds."""
        start = time.monotonic()
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=limit,
                                           context=self.tls)
        try:
            status, _ = self.get(conn, "/test/v1/ping")
        finally:
            conn.close()
        took = time.monotonic() - start
        expect_eq(status, 200, "authorized ping")
        return took


def figure(text):
    print("figure: " + text, flush=True)


def pattern(size):
    return (PATTERN * (size // len(PATTERN) + 1))[:size]


def connect(host):
    return socket.create_connection(("127.0.0.1", host.port), timeout=TIMEOUT)


def closed_by_peer(sock, wait):
    """True when the peer ends the connection within wait seconds."""
    sock.settimeout(wait)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def deferred_accept(deadline):
    """Seconds a connection that sends nothing waits in the kernel before
    the host accepts it: the handshake deadline in whole seconds, which the
    kernel counts in SYN-ACK retransmissions (1, 3, 7, 15, 31 s)."""
    wait = step = 1
    while wait < math.ceil(deadline):
        step *= 2
        wait += step
    return wait


def slots(host):
    # A served keep-alive connection, as the user interface holds one.
    kept = host.https()
    expect_eq(host.get(kept, "/test/v1/ping")[0], 200, "kept-alive connection")
    hellos, idle = [], []
    try:
        for _ in range(62):
            sock = connect(host)
            sock.sendall(b"\x16\x03\x01\x02\x00\x01")
            hellos.append(sock)
        for _ in range(62):
            idle.append(connect(host))
        took = host.timed_ping(15)
        figure("authorized answer with 124 stalled connections: %.0f ms" % (took * 1000))
        expect(took < 15, "answer took %.1f s" % took)
        # The newest stalled connections go at the deadline at the latest:
        # an idle one, which sent nothing, is accepted only once the kernel
        # stops holding it and goes at the deadline after (or first, to make
        # room), the unfinished handshakes at their own deadline.
        expect(closed_by_peer(idle[-1], deferred_accept(host.deadline) + host.deadline + 3),
               "idle connection kept open")
        expect(closed_by_peer(hellos[-1], host.deadline + 3), "unfinished handshake kept open")
        time.sleep(max(0.0, host.deadline - 1))
        expect_eq(host.get(kept, "/test/v1/ping")[0], 200, "kept-alive connection afterwards")
    finally:
        for sock in hellos + idle:
            sock.close()
        kept.close()


def flood(host, name, sock, payload, limit):
    """Sends payload over and over without reading, up to limit bytes or
    until the host takes nothing for 2 s; checks the host's memory and that
    another connection is answered within 5 s."""
    before = host.rss()
    sent = 0
    sock.settimeout(2.0)
    view = memoryview(payload)
    try:
        while sent < limit:
            sent += sock.send(view)
    except (socket.timeout, ssl.SSLWantWriteError, BrokenPipeError, ConnectionResetError):
        pass
    time.sleep(0.5)
    after = host.rss()
    figure("%s: %.1f MiB sent, host RSS %.1f -> %.1f MiB" %
           (name, sent / MIB, before / MIB, after / MIB))
    expect(after - before < 32 * MIB, "RSS grew by %.1f MiB" % ((after - before) / MIB))
    # A locked-out host never answers; a loaded test machine may take seconds.
    took = host.timed_ping(5)
    figure("%s: authorized answer on another connection in %.0f ms" % (name, took * 1000))
    expect(took < 5, "answer took %.2f s" % took)
    return sent


def pipelined_tls(host):
    sock = host.tls.wrap_socket(connect(host), server_hostname="127.0.0.1")
    request = ("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n\r\n" %
               host.auth).encode()
    try:
        flood(host, "pipelined GET over TLS", sock, request * 4096, 24 * MIB)
    finally:
        sock.close()


def unauthenticated(host):
    sock = connect(host)
    try:
        flood(host, "unauthenticated requests", sock, b"GET /x HTTP/1.1\r\n\r\n" * 20000,
              24 * MIB)
    finally:
        sock.close()


def websocket_pings(host):
    sock = connect(host)
    try:
        sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: %s\r\n\r\n"
                      % (host.port, host.auth)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            expect(chunk, "closed in the handshake")
            head += chunk
        expect(head.startswith(b"HTTP/1.1 101"), "handshake answer %r" % head[:40])
        # Masked PINGs of 125 bytes (a zero mask leaves the payload as it is).
        ping = bytes([0x89, 0x80 | 125]) + b"\0\0\0\0" + b"p" * 125
        flood(host, "WebSocket PINGs", sock, ping * 8000, 48 * MIB)
    finally:
        sock.close()


def never_read(host, size):
    """One peer that asks for a size-byte answer and never reads it, closed
    once the answer is held; the host's RSS while it held it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    try:
        sock.settimeout(TIMEOUT)
        sock.connect(("127.0.0.1", host.port))
        sock.sendall(("GET /test/v1/bytes?size=%d HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Authorization: %s\r\n\r\n" % (size, host.auth)).encode())
        # Its first byte, left unread: the answer is made and held.
        sock.settimeout(30)
        expect(sock.recv(1, socket.MSG_PEEK), "closed before the answer")
        return host.rss()
    finally:
        sock.close()


def closed_never_readers(host):
    """Peers that each hold a large answer unread and close, one after the
    other: each costs the host about one copy of its answer (the copies made
    on its way out go back as they are freed, from the second answer on too),
    and once the last closed the host gives the memory back to the system (at
    most once a second), so its RSS comes back near where it was."""
    size = 24 * MIB
    before = host.rss()
    held = [never_read(host, size) for _ in range(3)]
    peak = max(held)
    expect(peak - before >= size // 2, "the answers never held: RSS %.1f -> %.1f MiB" %
           (before / MIB, peak / MIB))
    after = host.rss()
    end = time.monotonic() + 5
    while after - before >= 16 * MIB and time.monotonic() < end:
        time.sleep(0.1)
        after = host.rss()
    figure("three never-readers of a 24 MiB answer in turn: host RSS %.1f -> held %s -> "
           "%.1f MiB after the last closed" %
           (before / MIB, " / ".join("%.1f" % (rss / MIB) for rss in held), after / MIB))
    expect(peak - before < 2 * size,
           "a held 24 MiB answer took %.1f MiB" % ((peak - before) / MIB))
    expect(after - before < 16 * MIB,
           "RSS stayed %.1f MiB above its start" % ((after - before) / MIB))


def read_frames(sock, wait):
    """(type, flags, payload) of every frame until the host closes."""
    data = b""
    sock.settimeout(wait)
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    frames, pos = [], 0
    while pos + 9 <= len(data):
        length = int.from_bytes(data[pos:pos + 3], "big")
        frames.append((data[pos + 3], data[pos + 4], data[pos + 9:pos + 9 + length]))
        pos += 9 + length
    return frames


def h2_pings(host):
    sock = connect(host)
    try:
        sock.sendall(PREFACE + raw_frame(4, 0, 0, b""))
        flood(host, "HTTP/2 PINGs", sock, raw_frame(6, 0, 0, b"12345678") * 60000, 48 * MIB)
        frames = read_frames(sock, 5)
    finally:
        sock.close()
    acks = sum(1 for kind, flags, _ in frames if kind == 6 and flags & 1)
    figure("HTTP/2 PINGs: %d acknowledged before GOAWAY" % acks)
    goaways = [payload for kind, _, payload in frames if kind == 7]
    expect(goaways, "no GOAWAY")
    expect_eq(struct.unpack(">I", goaways[-1][4:8])[0], ENHANCE_YOUR_CALM, "GOAWAY code")


def stream_get(host, size, path="/test/v1/stream"):
    return ("GET %s?size=%d HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n\r\n" %
            (path, size, host.auth)).encode()


def read_chunked_body(sock):
    """The body of one chunked answer read from sock."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        expect(chunk, "closed in the head")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    expect(head.startswith(b"HTTP/1.1 200"), "status line %r" % head[:40])
    body, buffer = [], rest
    while True:
        while b"\r\n" not in buffer:
            more = sock.recv(65536)
            expect(more, "closed in a chunk size")
            buffer += more
        line, buffer = buffer.split(b"\r\n", 1)
        size = int(line, 16)
        while len(buffer) < size + 2:
            more = sock.recv(65536)
            expect(more, "closed in a chunk")
            buffer += more
        if size == 0:
            return b"".join(body)
        body.append(buffer[:size])
        buffer = buffer[size + 2:]


def slow_source(host):
    size = 10 * 4096
    for name, secure in [("plain", False), ("TLS", True)]:
        sock = connect(host)
        if secure:
            sock = host.tls.wrap_socket(sock, server_hostname="127.0.0.1")
        try:
            cpu = host.server_cpu()
            start = time.monotonic()
            sock.sendall(stream_get(host, size, "/test/v1/slowstream"))
            body = read_chunked_body(sock)
            took = time.monotonic() - start
            used = host.server_cpu() - cpu
        finally:
            sock.close()
        expect_eq(body, pattern(size), "slow body over %s" % name)
        figure("slow source over %s: %.2f s for 10 pieces 200 ms apart, server thread CPU "
               "%.1f %%" % (name, took, 100 * used / took))
        # Polled about every 10 ms: each piece leaves soon after it is ready
        # (left to the 1 s poll turn, ten pieces would take over 10 s), and
        # waiting costs little CPU (a busy loop would use all of it). The
        # bounds leave room for a loaded machine.
        expect(took < 5.0, "slow stream over %s took %.2f s" % (name, took))
        expect(used < 0.25 * took, "server thread used %.2f s of %.2f s" % (used, took))


def slow_reader(host):
    for name, secure in [("plain", False), ("TLS", True)]:
        sock = connect(host)
        if secure:
            sock = host.tls.wrap_socket(sock, server_hostname="127.0.0.1")
        before = host.rss()
        peak = before
        got = 0
        try:
            sock.sendall(stream_get(host, 256 * MIB))
            end = time.monotonic() + 3
            while time.monotonic() < end:
                got += len(sock.recv(65536))
                time.sleep(0.01)
                peak = max(peak, host.rss())
        finally:
            sock.close()
        figure("slow reader over %s: %.1f MiB read in 3 s, host RSS %.1f -> peak %.1f MiB" %
               (name, got / MIB, before / MIB, peak / MIB))
        expect(got > 1 * MIB, "read only %d bytes" % got)
        expect(peak - before < 16 * MIB,
               "RSS grew by %.1f MiB over %s" % ((peak - before) / MIB, name))


def stream_rate(host):
    # A source that always has data is not held to one piece per poll turn.
    size = 32 * MIB
    for name, scheme in [("plain", "http"), ("TLS", "https")]:
        start = time.monotonic()
        run = subprocess.run(["curl", "-sS", "--fail", "--max-time", "60", "--cacert", host.ca,
                              "-u", "kest:" + host.token, "-o", "/dev/null", "-w",
                              "%{size_download}",
                              "%s://127.0.0.1:%d/test/v1/stream?size=%d" %
                              (scheme, host.port, size)],
                             capture_output=True, timeout=90)
        took = time.monotonic() - start
        expect_eq(run.returncode, 0, "curl over %s: %r" % (name, run.stderr))
        expect_eq(int(run.stdout), size, "bytes over %s" % name)
        figure("32 MiB stream over %s: %.1f MB/s" % (name, size / took / 1e6))
        # One 16 KiB piece per 10 ms poll turn would be 1.6 MB/s.
        expect(size / took > 5e6, "stream over %s at %.1f MB/s" % (name, size / took / 1e6))


def parallel_streams(host):
    size = 16 * MIB
    expected = hashlib.sha256(pattern(size)).hexdigest()
    url = "http://127.0.0.1:%d/test/v1/stream?size=%d" % (host.port, size)
    readers = []
    for _ in range(8):
        curl = subprocess.Popen(["curl", "-sS", "--fail", "--max-time", "60", "-u",
                                 "kest:" + host.token, url], stdout=subprocess.PIPE)
        digest = subprocess.Popen(["sha256sum"], stdin=curl.stdout, stdout=subprocess.PIPE)
        curl.stdout.close()
        readers.append((curl, digest))
    conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=TIMEOUT)
    times = []
    try:
        while any(curl.poll() is None for curl, _ in readers) and len(times) < 200:
            start = time.monotonic()
            expect_eq(host.get(conn, "/test/v1/ping")[0], 200, "ping while streaming")
            times.append(time.monotonic() - start)
            time.sleep(0.005)
        for curl, digest in readers:
            out, _ = digest.communicate(timeout=90)
            expect_eq(curl.wait(timeout=10), 0, "curl exit status")
            expect_eq(out.split()[0].decode(), expected, "SHA-256 of a stream")
    finally:
        conn.close()
        for curl, digest in readers:
            for process in (curl, digest):
                if process.poll() is None:
                    process.kill()
    times.sort()
    expect(times, "no ping while streaming")
    median = times[len(times) // 2]
    figure("8 streams of 16 MiB: %d pings, median %.1f ms, slowest %.1f ms" %
           (len(times), median * 1000, times[-1] * 1000))
    # Starved pings take seconds; a loaded test machine adds tens of ms.
    expect(median < 1.0, "median ping %.1f ms" % (median * 1000))


def main():
    args = parse_args()
    host = Host(args)
    cases = Cases(args.only)
    for name, check in [
        ("slots", slots),
        ("pipelined TLS", pipelined_tls),
        ("unauthenticated", unauthenticated),
        ("h2 pings", h2_pings),
        ("websocket pings", websocket_pings),
        ("closed never-readers", closed_never_readers),
        ("slow source", slow_source),
        ("slow reader", slow_reader),
        ("stream rate", stream_rate),
        ("parallel streams", parallel_streams),
    ]:
        cases.run(name, check, host)
    cases.finish()


if __name__ == "__main__":
    main()
