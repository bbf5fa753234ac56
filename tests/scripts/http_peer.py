"""Outside peers of the HTTP end-to-end checks: http.client requests, curl
and socat runs, a raw HTTP/1.1 response reader, and a case runner that prints
one line per failed case.

Every socket, process and wait is bounded by a timeout."""

import argparse
import base64
import fcntl
import http.client
import json
import os
import select
import socket
import struct
import subprocess
import sys
import termios
import time
import traceback

TIMEOUT = 10.0
USER = "kest"


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--only", default="")
    return parser.parse_args()


def basic(user, password):
    raw = ("%s:%s" % (user, password)).encode()
    return "Basic " + base64.b64encode(raw).decode()


class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        # Lower-cased names; a repeated name keeps every value in order.
        self.header_list = [(k.lower(), v) for k, v in headers]
        self.headers = {}
        for k, v in self.header_list:
            self.headers.setdefault(k, v)
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "<%d %s %r %r>" % (self.status, self.reason, self.header_list, self.body[:200])


class Host:
    """The host under test: its port and the caller's credentials."""

    def __init__(self, port, token):
        self.port = port
        self.token = token
        self.auth = basic(USER, token)
        self.url = "http://127.0.0.1:%d" % port

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)

    def request(self, method, path, body=None, headers=None, auth=True, conn=None):
        """One request; a connection of its own unless conn is given."""
        all_headers = {}
        if auth:
            all_headers["Authorization"] = self.auth
        all_headers.update(headers or {})
        own = conn is None
        if own:
            conn = self.connect()
        try:
            conn.request(method, path, body=body, headers=all_headers)
            resp = conn.getresponse()
            data = resp.read()
            return Response(resp.status, resp.reason, resp.getheaders(), data)
        finally:
            if own:
                conn.close()


def run(args, data=None, timeout=TIMEOUT):
    """A process run to its end: (exit code, stdout, stderr)."""
    proc = subprocess.run(args, input=data, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def curl(host, path, extra, auth=True):
    """curl -i: the head and body it received, parsed."""
    args = ["curl", "-sS", "-i", "--max-time", str(int(TIMEOUT)), "--noproxy", "*"]
    if auth:
        args += ["-u", "%s:%s" % (USER, host.token)]
    args += extra + [host.url + path]
    code, out, err = run(args)
    if code != 0:
        raise AssertionError("curl failed (%d): %s" % (code, err.decode(errors="replace")))
    responses, rest = parse_responses(out, interim=True)
    if not responses:
        raise AssertionError("curl printed no response: %r" % out[:300])
    return responses[-1]


class Socat:
    """A raw connection through socat; stdin stays open until close, so the
    end of its output means that the server closed the connection."""

    def __init__(self, port):
        self.proc = subprocess.Popen(
            ["socat", "-T", "20", "-t", "0.1", "STDIO", "TCP:127.0.0.1:%d" % port],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.output = self.proc.stdout.fileno()
        self.buffer = b""
        self.ended = False

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_until(self, done, timeout=TIMEOUT):
        """Reads until done(buffer) holds, the server closes, or the time is up."""
        deadline = time.monotonic() + timeout
        fd = self.output
        while not done(self.buffer) and not self.ended:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                self.ended = True
            self.buffer += chunk
        return self.buffer

    def responses(self, count, timeout=TIMEOUT):
        """Waits for count complete responses (100 Continue not counted)."""
        self.read_until(lambda b: len(parse_responses(b)[0]) >= count, timeout)
        return parse_responses(self.buffer)[0]

    def wait_closed(self, timeout=3.0):
        self.read_until(lambda b: False, timeout)
        return self.ended

    def stays_open(self, wait=0.3):
        self.read_until(lambda b: False, wait)
        return not self.ended

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)


class TcpPeer(Socat):
    """A raw connection of this process, for cases that must know when the
    server has read what was sent (wait_taken)."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.output = self.sock.fileno()
        self.buffer = b""
        self.ended = False

    def send(self, data):
        self.sock.sendall(data)

    def wait_taken(self, timeout=TIMEOUT):
        """Waits until the server's kernel acknowledged every byte sent and
        the server read them all from its socket; fails the case otherwise."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            unacknowledged = struct.unpack(
                "i", fcntl.ioctl(self.sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
            unread = self._server_unread()
            if unacknowledged == 0 and unread == 0:
                return
            time.sleep(0.002)
        raise AssertionError("the server did not read what was sent: %d bytes not acknowledged, "
                             "%d unread by the server (-1: its socket not listed)"
                             % (unacknowledged, unread))

    def _server_unread(self):
        """Bytes waiting in the server's end of this connection (-1 unknown)."""
        local = "0100007F:%04X" % self.port
        remote = "0100007F:%04X" % self.sock.getsockname()[1]
        with open("/proc/net/tcp") as table:
            for line in table:
                fields = line.split()
                if len(fields) > 4 and fields[1] == local and fields[2] == remote:
                    return int(fields[4].split(":")[1], 16)
        return -1

    def close(self):
        self.sock.close()


def exchange(port, data, count, wait_close=False, timeout=TIMEOUT):
    """Sends data through a new socat connection and reads count responses;
    answers (responses, whether the server closed, raw bytes). With
    wait_close it waits a few seconds for the server to close."""
    peer = Socat(port)
    try:
        peer.send(data)
        peer.responses(count, timeout)
        closed = peer.wait_closed() if wait_close else peer.ended
        return parse_responses(peer.buffer)[0], closed, peer.buffer
    finally:
        peer.close()


def stream_pattern(size):
    """The body of GET /test/v1/stream: "abc...z" repeated."""
    return bytes(ord("a") + i % 26 for i in range(size))


def stream_request(host, size, lines=()):
    """GET /test/v1/stream of size bytes, with further header lines."""
    text = "GET /test/v1/stream?size=%d HTTP/1.1\r\nAuthorization: %s\r\n" % (size, host.auth)
    return (text + "".join(line + "\r\n" for line in lines) + "\r\n").encode()


def parse_responses(data, interim=False):
    """Splits raw bytes into complete responses; interim (1xx) answers are
    dropped unless interim is true. Answers (responses, rest)."""
    out = []
    pos = 0
    while True:
        end = data.find(b"\r\n\r\n", pos)
        if end < 0:
            break
        head = data[pos:end].decode("latin-1").split("\r\n")
        parts = head[0].split(" ", 2)
        status = int(parts[1])
        reason = parts[2] if len(parts) > 2 else ""
        headers = []
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        lower = {k.lower(): v for k, v in headers}
        body_start = end + 4
        if 100 <= status < 200:
            if interim:
                out.append(Response(status, reason, headers, b""))
            pos = body_start
            continue
        if lower.get("transfer-encoding", "").lower() == "chunked":
            decoded = decode_chunked(data, body_start)
            if decoded is None:
                break
            body, next_pos, _ = decoded
        elif "content-length" in lower:
            length = int(lower["content-length"])
            if len(data) < body_start + length:
                break
            body = data[body_start:body_start + length]
            next_pos = body_start + length
        else:
            body = b""
            next_pos = body_start
        resp = Response(status, reason, headers, body)
        resp.raw = data[pos:next_pos]
        out.append(resp)
        pos = next_pos
    return out, data[pos:]


def decode_chunked(data, pos):
    """(body, end offset, chunk sizes), or None when incomplete."""
    body = b""
    sizes = []
    while True:
        line_end = data.find(b"\r\n", pos)
        if line_end < 0:
            return None
        size = int(data[pos:line_end].split(b";")[0], 16)
        sizes.append(size)
        pos = line_end + 2
        if size == 0:
            trailer_end = data.find(b"\r\n", pos)
            while trailer_end > pos:
                pos = trailer_end + 2
                trailer_end = data.find(b"\r\n", pos)
            if trailer_end < 0:
                return None
            return body, trailer_end + 2, sizes
        if len(data) < pos + size + 2:
            return None
        body += data[pos:pos + size]
        pos += size + 2


def error_body(status, code, message):
    return {"errorCode": code, "httpStatus": status, "message": message}


class Cases:
    """Runs named cases; prints one line per failure, exits non-zero on any."""

    def __init__(self, only=""):
        self.failures = 0
        self.count = 0
        self.only = only

    def run(self, name, check, *args):
        if self.only and self.only not in name:
            return
        self.count += 1
        try:
            check(*args)
        except Exception as exc:  # every failure of a case is reported, the rest go on
            self.failures += 1
            detail = "%s: %s" % (type(exc).__name__, exc)
            print("FAIL %s: %s" % (name, detail))
            # Peer failures are findings; anything else is a fault of the script.
            if not isinstance(exc, (AssertionError, OSError, http.client.HTTPException,
                                    subprocess.TimeoutExpired)):
                traceback.print_exc(limit=3, file=sys.stdout)

    def finish(self):
        print("%d cases, %d failed" % (self.count, self.failures))
        sys.stdout.flush()
        sys.exit(1 if self.failures else 0)


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def expect_eq(actual, expected, what=""):
    if actual != expected:
        raise AssertionError("%s: got %r, expected %r" % (what, actual, expected))
